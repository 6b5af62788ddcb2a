// Reads the computer's QR code from the camera: the browser's BarcodeDetector where it has
// one, else jsQR on video frames (loaded only then, as its own file).

interface DetectedBarcode { rawValue: string }
interface BarcodeDetectorLike { detect(source: CanvasImageSource): Promise<DetectedBarcode[]> }
interface BarcodeDetectorClass {
  new (options: { formats: string[] }): BarcodeDetectorLike;
  getSupportedFormats(): Promise<string[]>;
}

type Decoder = (video: HTMLVideoElement) => Promise<string | undefined>;

export class ScanError extends Error {}

function cameraError(error: unknown): ScanError {
  const name = error instanceof DOMException ? error.name : '';
  if (name === 'NotAllowedError' || name === 'SecurityError')
    return new ScanError('The camera was not allowed. Allow it for this page in the browser\'s settings, or paste the pairing link instead.');
  if (name === 'NotFoundError' || name === 'OverconstrainedError')
    return new ScanError('This device has no camera this page can use. Paste the pairing link instead.');
  if (name === 'NotReadableError')
    return new ScanError('The camera is busy in another app. Close it there and try again, or paste the pairing link.');
  return new ScanError('The camera could not be started. Paste the pairing link instead.');
}

async function nativeDecoder(): Promise<Decoder | undefined> {
  const Detector = (window as unknown as { BarcodeDetector?: BarcodeDetectorClass }).BarcodeDetector;
  if (!Detector) return undefined;
  try {
    if (!(await Detector.getSupportedFormats()).includes('qr_code')) return undefined;
    const detector = new Detector({ formats: ['qr_code'] });
    return async (video) => (await detector.detect(video))[0]?.rawValue;
  } catch {
    return undefined;
  }
}

async function jsQrDecoder(): Promise<Decoder> {
  const { default: jsQR } = await import('jsqr');
  const canvas = document.createElement('canvas');
  const context = canvas.getContext('2d', { willReadFrequently: true });
  if (!context) throw new ScanError('This browser cannot read pictures from the camera. Paste the pairing link instead.');
  return async (video) => {
    if (video.videoWidth === 0) return undefined;
    // A smaller picture is decoded faster and still holds the code.
    const scale = Math.min(1, 720 / Math.max(video.videoWidth, video.videoHeight));
    canvas.width = Math.round(video.videoWidth * scale);
    canvas.height = Math.round(video.videoHeight * scale);
    context.drawImage(video, 0, 0, canvas.width, canvas.height);
    const image = context.getImageData(0, 0, canvas.width, canvas.height);
    return jsQR(image.data, image.width, image.height, { inversionAttempts: 'attemptBoth' })?.data;
  };
}

export interface Scan { stop(): void }

// Shows the camera in `video` and calls `found` with each text read until `stop`.
export async function startScan(video: HTMLVideoElement, found: (text: string) => void): Promise<Scan> {
  if (!navigator.mediaDevices?.getUserMedia)
    throw new ScanError(window.isSecureContext
      ? 'This browser gives pages no camera. Paste the pairing link instead.'
      : 'The camera works only on secure pages: open this page over https (or on localhost), or paste the pairing link.');
  let stream: MediaStream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' }, audio: false });
  } catch (error) {
    throw cameraError(error);
  }
  let stopped = false;
  const stop = () => {
    stopped = true;
    for (const track of stream.getTracks()) track.stop();
    video.srcObject = null;
  };
  try {
    video.srcObject = stream;
    await video.play().catch(() => undefined);
    const decode = (await nativeDecoder()) ?? (await jsQrDecoder());
    const loop = async () => {
      if (stopped) return;
      const text = await decode(video).catch(() => undefined);
      if (stopped) return;
      if (text) found(text);
      window.setTimeout(() => void loop(), 150);
    };
    void loop();
  } catch (error) {
    stop();
    throw error instanceof ScanError ? error : new ScanError('The QR reader could not be loaded. Paste the pairing link instead.');
  }
  return { stop };
}
