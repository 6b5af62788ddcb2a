// One WebSocket to the server's phone endpoint, driven by the signaling state machine.
import { pairProof, idOfKey, randomId, sign, verify } from '../core/identity';
import { ViewerSignaling, type SignalingEvent } from '../core/signaling';
import type { PhoneIdentity } from './store';

export function viewerEndpoint(): string {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/v2/viewer`;
}

export class ServerLink {
  readonly signaling: ViewerSignaling;
  private socket: WebSocket | undefined;
  private timer: number | undefined;

  constructor(identity: PhoneIdentity, private readonly onEvent: (event: SignalingEvent) => void) {
    this.signaling = new ViewerSignaling({
      crypto: {
        publicKey: identity.publicKey,
        deviceId: identity.deviceId,
        sign: (text) => sign(identity.privateKey, text),
        verify,
        pairProof,
        idOfKey,
        randomId: () => randomId(),
      },
      now: () => Date.now(),
      send: (text) => {
        if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(text);
      },
      emit: (event) => {
        if (event.type === 'close-socket') this.dropSocket();
        this.onEvent(event);
      },
    });
  }

  get open(): boolean {
    return this.socket !== undefined;
  }

  // Opens the socket unless one is open or opening.
  connect(): void {
    if (this.socket) return;
    let socket: WebSocket;
    try {
      socket = new WebSocket(viewerEndpoint());
    } catch (error) {
      console.error('websocket', error);
      void this.signaling.socketClosed();
      return;
    }
    this.socket = socket;
    socket.onopen = () => void this.signaling.socketOpened();
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') void this.signaling.received(event.data);
    };
    socket.onclose = (event) => {
      if (this.socket !== socket) return;
      this.socket = undefined;
      void this.signaling.socketClosed(event.reason || undefined);
    };
    if (this.timer === undefined) this.timer = window.setInterval(() => void this.signaling.tick(), 1000);
  }

  // Closes the socket; the machine hears of it as a lost connection.
  private dropSocket(): void {
    const socket = this.socket;
    if (!socket) return;
    this.socket = undefined;
    socket.close();
    void this.signaling.socketClosed();
  }

  // Ends whatever is running (a session gets `bye` with the reason) and closes the socket.
  async close(byeReason = 'user'): Promise<void> {
    if (this.timer !== undefined) window.clearInterval(this.timer);
    this.timer = undefined;
    await this.signaling.leave(byeReason);
    const socket = this.socket;
    this.socket = undefined;
    if (socket) {
      socket.onclose = null;
      socket.close(1000);
    }
    await this.signaling.socketClosed();
  }
}
