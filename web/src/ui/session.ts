// The session screen: joins a paired computer, shows its screen, hands the control channel to
// the input layer, and joins again by itself when the connection drops.
import { Backoff } from '../core/backoff';
import type { SignalingEvent } from '../core/signaling';
import { h, setState } from './dom';
import { attachInput } from './inputLayer';
import { ServerLink } from './serverLink';
import type { PairedComputer, PhoneIdentity } from './store';
import type { ControlLink, ControlMessage, InputLayer } from './surface';

// A peer connection that stays "disconnected" this long is given up and joined again.
const DISCONNECTED_LIMIT_MS = 8000;

type State = 'connecting' | 'connected' | 'reconnecting' | 'ended';

function controlLink(channel: RTCDataChannel): ControlLink {
  const listeners = new Set<(message: ControlMessage) => void>();
  channel.binaryType = 'arraybuffer';
  channel.addEventListener('message', (event) => {
    if (typeof event.data !== 'string') return;
    let message: unknown;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (typeof message !== 'object' || message === null || Array.isArray(message)) return;
    for (const listener of listeners) listener(message as ControlMessage);
  });
  return {
    send(command) {
      if (channel.readyState === 'open') channel.send(JSON.stringify(command));
    },
    sendBinary(bytes) {
      if (channel.readyState === 'open') channel.send(bytes);
    },
    get bufferedAmount() {
      return channel.bufferedAmount;
    },
    onMessage(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export class SessionScreen {
  readonly element: HTMLElement;
  private readonly stage: HTMLElement;
  private readonly video: HTMLVideoElement;
  private readonly status: HTMLElement;
  // The state in large type over the empty stage while there is no picture.
  private readonly note: HTMLElement;
  private readonly toolbar: HTMLElement;
  private readonly disconnect: HTMLButtonElement;
  private readonly link: ServerLink;
  private readonly backoff = new Backoff({ random: Math.random });
  private state: State = 'connecting';
  private peer: RTCPeerConnection | undefined;
  private input: InputLayer | undefined;
  private retryAt = 0;
  private retryMessage = '';
  private retryTimer: number | undefined;
  private disconnectedTimer: number | undefined;
  private readonly tickTimer: number;
  private readonly onVisible = () => this.pageReturned();
  private wakeLock: WakeLockSentinel | undefined;

  constructor(identity: PhoneIdentity, private readonly computer: PairedComputer, private readonly onExit: () => void) {
    this.video = h('video', { id: 'screen', autoplay: true, playsinline: true, muted: true });
    this.video.muted = true;  // the attribute alone does not mute in every browser
    this.note = h('p', { class: 'stage-note', 'aria-hidden': 'true' });
    this.stage = h('div', { id: 'stage' }, this.video, this.note);
    this.status = h('p', { id: 'session-status', role: 'status', 'aria-live': 'polite' });
    this.disconnect = h('button', { id: 'disconnect', type: 'button', class: 'quiet' }, 'Disconnect');
    this.toolbar = h('div', { id: 'toolbar' });
    this.element = h('section', { id: 'session' },
      h('header', { class: 'session-bar' },
        h('div', { class: 'session-title' }, h('strong', {}, computer.name || 'Computer'), this.status),
        this.disconnect),
      this.stage,
      this.toolbar);
    this.disconnect.addEventListener('click', () => void this.leave());
    this.link = new ServerLink(identity, (event) => this.signalingEvent(event));
    this.tickTimer = window.setInterval(() => void this.tick(), 1000);
    document.addEventListener('visibilitychange', this.onVisible);
    window.addEventListener('pageshow', this.onVisible);
    this.show('connecting', `Connecting to ${this.name}…`);
    this.join();
  }

  private get name(): string {
    return this.computer.name || 'the computer';
  }

  private show(state: State, text: string): void {
    this.state = state;
    setState(this.element, state);
    this.status.textContent = text;
    this.note.textContent = state === 'connected' ? '' : text;
    this.note.hidden = state === 'connected';
  }

  private join(): void {
    void this.link.signaling.join(this.computer.mac, this.computer.key, this.computer.name);
    this.link.connect();
  }

  private signalingEvent(event: SignalingEvent): void {
    switch (event.type) {
      case 'signed-in':
        if (this.state !== 'connected') this.status.textContent = `Asking ${this.name} for its screen…`;
        break;
      case 'joined':
        if (this.state !== 'connected') this.status.textContent = `Waiting for ${this.name}…`;
        break;
      case 'offer':
        void this.answer(event.sdp);
        break;
      case 'candidate':
        this.peer?.addIceCandidate(event.candidate).catch(() => undefined);
        break;
      case 'ended':
        this.closePeer();
        if (event.retry) this.retry(event.message);
        else void this.end(event.message);
        break;
      default:
        break;
    }
  }

  private async answer(sdp: string): Promise<void> {
    this.closePeer();
    const peer = new RTCPeerConnection({ iceServers: this.link.signaling.iceServers });
    this.peer = peer;
    peer.ontrack = (event) => {
      this.video.srcObject = event.streams[0] ?? new MediaStream([event.track]);
      void this.video.play().catch(() => undefined);
    };
    // The computer makes both channels; this side creates none.
    peer.ondatachannel = (event) => {
      if (event.channel.label === 'control') this.controlChannel(event.channel);
      else event.channel.binaryType = 'arraybuffer';
    };
    peer.onicecandidate = (event) => {
      const c = event.candidate;
      if (c?.candidate) void this.link.signaling.localCandidate({ candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex ?? 0 });
    };
    peer.onconnectionstatechange = () => this.peerState(peer);
    try {
      await peer.setRemoteDescription({ type: 'offer', sdp });
      await peer.setLocalDescription(await peer.createAnswer());
      if (this.peer !== peer) return;
      await this.link.signaling.answer(peer.localDescription!.sdp);
    } catch (error) {
      if (this.peer !== peer) return;
      console.error('the offer could not be applied', error);
      await this.link.signaling.leave('bad_offer');
      this.closePeer();
      void this.end(`This browser could not use the screen ${this.name} offered.`);
    }
  }

  private controlChannel(channel: RTCDataChannel): void {
    const attach = () => {
      this.input?.detach();
      this.input = attachInput({ stage: this.stage, video: this.video, toolbar: this.toolbar, control: controlLink(channel) });
    };
    if (channel.readyState === 'open') attach();
    else channel.addEventListener('open', attach, { once: true });
    channel.addEventListener('close', () => this.detachInput());
  }

  private detachInput(): void {
    this.input?.detach();
    this.input = undefined;
  }

  private peerState(peer: RTCPeerConnection): void {
    if (this.peer !== peer) return;
    window.clearTimeout(this.disconnectedTimer);
    switch (peer.connectionState) {
      case 'connected':
        this.backoff.reset();
        this.show('connected', `Connected to ${this.name}`);
        void this.keepAwake();
        break;
      case 'failed':
        this.dropped();
        break;
      case 'disconnected':
        this.disconnectedTimer = window.setTimeout(() => this.dropped(), DISCONNECTED_LIMIT_MS);
        break;
      default:
        break;
    }
  }

  // The direct connection is gone while the server is still there: end it and join again.
  private dropped(): void {
    void this.link.signaling.leave('ice_failed');
    this.closePeer();
    this.retry(`The connection to ${this.name} was lost.`);
  }

  private retry(message: string): void {
    this.detachInput();
    window.clearTimeout(this.retryTimer);
    const delay = this.backoff.next();
    this.retryAt = Date.now() + delay;
    this.retryMessage = message;
    this.showCountdown();
    this.retryTimer = window.setTimeout(() => this.retryNow(), delay);
  }

  private showCountdown(): void {
    const seconds = Math.max(1, Math.ceil((this.retryAt - Date.now()) / 1000));
    this.show('reconnecting', `${this.retryMessage} Reconnecting in ${seconds} s…`);
  }

  private retryNow(): void {
    window.clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    this.show('reconnecting', `Reconnecting to ${this.name}…`);
    this.join();
  }

  // Back from the background: a session that died meanwhile is joined again at once.
  private pageReturned(): void {
    if (document.visibilityState !== 'visible') return;
    if (this.state === 'connected') void this.keepAwake();
    if (this.state === 'reconnecting' && this.retryTimer !== undefined) {
      this.backoff.reset();
      this.retryNow();
    } else if (this.state === 'connected' && (!this.link.open || !this.peer || ['failed', 'disconnected', 'closed'].includes(this.peer.connectionState))) {
      this.backoff.reset();
      this.dropped();
    }
  }

  private async tick(): Promise<void> {
    if (this.state === 'reconnecting' && this.retryTimer !== undefined) this.showCountdown();
    if (this.state !== 'connected' || !this.peer) return;
    const peer = this.peer;
    const report = await peer.getStats().catch(() => undefined);
    if (!report || this.peer !== peer || this.state !== 'connected') return;
    let fps: number | undefined, rtt: number | undefined, selected: string | undefined;
    const pairs = new Map<string, { rtt?: number; nominated?: boolean; state?: string }>();
    report.forEach((entry: Record<string, unknown>) => {
      if (entry['type'] === 'inbound-rtp' && entry['kind'] === 'video' && typeof entry['framesPerSecond'] === 'number') fps = entry['framesPerSecond'];
      if (entry['type'] === 'transport' && typeof entry['selectedCandidatePairId'] === 'string') selected = entry['selectedCandidatePairId'];
      if (entry['type'] === 'candidate-pair')
        pairs.set(entry['id'] as string, {
          rtt: typeof entry['currentRoundTripTime'] === 'number' ? entry['currentRoundTripTime'] : undefined,
          nominated: entry['nominated'] === true,
          state: entry['state'] as string,
        });
    });
    const pair = (selected ? pairs.get(selected) : undefined) ?? [...pairs.values()].find((p) => p.nominated && p.state === 'succeeded');
    rtt = pair?.rtt;
    const parts = [`Connected to ${this.name}`, `${Math.round(fps ?? 0)} fps`];
    if (rtt !== undefined) parts.push(`${Math.round(rtt * 1000)} ms`);
    this.status.textContent = parts.join(' · ');
  }

  private closePeer(): void {
    window.clearTimeout(this.disconnectedTimer);
    this.detachInput();
    const peer = this.peer;
    this.peer = undefined;
    if (peer) {
      peer.ontrack = peer.ondatachannel = peer.onicecandidate = peer.onconnectionstatechange = null;
      peer.close();
    }
    this.video.srcObject = null;
  }

  private async end(message: string): Promise<void> {
    window.clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    this.closePeer();
    this.releaseWakeLock();
    this.show('ended', message);
    this.disconnect.textContent = 'Back to computers';
    await this.link.close();
  }

  private async leave(): Promise<void> {
    if (this.state !== 'ended') {
      window.clearTimeout(this.retryTimer);
      this.closePeer();
      await this.link.close('user');
    }
    this.dispose();
    this.onExit();
  }

  // The phone's screen stays on while the computer's is shown; the browser drops the lock
  // whenever the page is hidden, so it is asked for again on return. Without the API the
  // phone dims as its settings say.
  private async keepAwake(): Promise<void> {
    if (this.wakeLock || !('wakeLock' in navigator) || document.visibilityState !== 'visible') return;
    try {
      const lock = await navigator.wakeLock.request('screen');
      this.wakeLock = lock;
      lock.addEventListener('release', () => {
        if (this.wakeLock === lock) this.wakeLock = undefined;
      });
    } catch {
      // Refused (battery saver, or no user activation yet): the screen may dim.
    }
  }

  private releaseWakeLock(): void {
    void this.wakeLock?.release().catch(() => undefined);
    this.wakeLock = undefined;
  }

  private dispose(): void {
    this.releaseWakeLock();
    window.clearInterval(this.tickTimer);
    document.removeEventListener('visibilitychange', this.onVisible);
    window.removeEventListener('pageshow', this.onVisible);
  }
}
