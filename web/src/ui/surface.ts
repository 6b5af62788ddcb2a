// What the session screen hands to the input layer once the control channel is open.

export type ControlMessage = Record<string, unknown>;

export interface ControlLink {
  // Sends one command as a JSON text message on `control`; dropped when the channel is closed.
  send(command: ControlMessage): void;
  // Sends one binary message on `control` (dictation audio).
  sendBinary(bytes: ArrayBuffer): void;
  // Bytes queued on `control` and not yet sent.
  readonly bufferedAmount: number;
  // Every JSON object the computer sends; returns the unsubscribe function.
  onMessage(listener: (message: ControlMessage) => void): () => void;
}

export interface InputSurface {
  // Holds the video; the input layer may add children (pointer, overlays) and own its events.
  stage: HTMLElement;
  // The `screen` track; its videoWidth/videoHeight are the computer's capture size.
  video: HTMLVideoElement;
  // A bar for the input layer's controls (keyboard, mode, special keys, zoom).
  toolbar: HTMLElement;
  control: ControlLink;
}

export interface InputLayer {
  detach(): void;
}
