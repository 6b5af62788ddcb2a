// The phone's side of the rendezvous protocol as a state machine without sockets or DOM. It is
// fed the server's messages, socket events, the user's requests and the WebRTC layer's results;
// it sends through `send` and reports to the app through `emit`. Inputs are handled one after
// another, in order, even though signing and verifying are asynchronous.
import type { PairingLink } from './pairingLink';
import { allowText, answerText, authText, offerText } from './identity';

export interface IceCandidate {
  candidate: string;
  sdpMid: string | null;
  sdpMLineIndex: number;
}

// One entry of the server's "iceServers", in the shape RTCPeerConnection takes.
export interface IceServer {
  urls: string[];
  username?: string;
  credential?: string;
}

// The "iceServers" member of "authed": an array of objects with "urls" (a string or a
// non-empty array of strings) and optional string "username" and "credential"; other members
// are dropped. Undefined when the value or any entry has another shape.
export function parseIceServers(value: unknown): IceServer[] | undefined {
  if (!Array.isArray(value)) return undefined;
  const servers: IceServer[] = [];
  for (const entry of value as unknown[]) {
    if (typeof entry !== 'object' || entry === null || Array.isArray(entry)) return undefined;
    const fields = entry as Record<string, unknown>;
    const urls = typeof fields['urls'] === 'string' ? [fields['urls']] : fields['urls'];
    if (!Array.isArray(urls) || urls.length === 0 || !urls.every((url) => typeof url === 'string')) return undefined;
    const server: IceServer = { urls: [...(urls as string[])] };
    for (const key of ['username', 'credential'] as const) {
      const member = fields[key];
      if (member === undefined) continue;
      if (typeof member !== 'string') return undefined;
      server[key] = member;
    }
    servers.push(server);
  }
  return servers;
}

export interface SignalingCrypto {
  // This phone's public key (87 characters) and device id.
  readonly publicKey: string;
  readonly deviceId: string;
  sign(text: string): Promise<string>;
  verify(key: string, text: string, signature: string): Promise<boolean>;
  pairProof(secret: Uint8Array, macId: string, phoneKey: string, phoneName: string): Promise<string>;
  idOfKey(key: string): Promise<string | undefined>;
  randomId(): string;
}

export type SignalingEvent =
  | { type: 'signed-in' }
  // The request reached the computer; its user must confirm there.
  | { type: 'pair-waiting'; computer: string }
  | { type: 'paired'; mac: string; key: string; name: string }
  | { type: 'pair-failed'; code: string; message: string }
  | { type: 'joined' }
  // A verified offer: apply it, then call answer().
  | { type: 'offer'; sdp: string; session: string }
  | { type: 'candidate'; candidate: IceCandidate }
  // `retry`: the app should join again after a pause; otherwise the end is final.
  | { type: 'ended'; reason: string; message: string; retry: boolean }
  // The server fell silent: the app should close the socket.
  | { type: 'close-socket'; reason: string };

export interface SignalingDeps {
  crypto: SignalingCrypto;
  now: () => number;
  send: (text: string) => void;
  emit: (event: SignalingEvent) => void;
}

export const PING_INTERVAL_MS = 25_000;
export const SILENCE_LIMIT_MS = 70_000;
// The computer's window is open 5 minutes and its user may take a while to confirm.
export const PAIR_TIMEOUT_MS = 6 * 60_000;
export const OFFER_TIMEOUT_MS = 45_000;

const pairMessages: Record<string, (computer: string) => string> = {
  refused: (c) => `${c} did not accept this phone. If you did not refuse it there, the code may have been used already: open pairing on the computer again and scan the new code.`,
  pairing_closed: (c) => `Pairing is not open on ${c} (the code is used up or has expired). Open pairing on the computer again and scan the new code.`,
  bad_signature: (c) => `The acceptance was not signed by ${c}, so this phone did not trust it. Nothing was saved.`,
  mac_offline: (c) => `${c} is not connected to this server. Check that Kovra is running on it and try again.`,
  timeout: (c) => `${c} did not answer within 6 minutes. Open pairing on the computer again and scan the new code.`,
  key_mismatch: () => 'The server saw a different key for this phone. Reload the page and try again.',
  duplicate_request: (c) => `This phone is already waiting for ${c} to confirm.`,
  too_many_requests: (c) => `Too many phones are waiting to pair with ${c}. Try again in a few minutes.`,
  connection_lost: (c) => `The connection to the server was lost before ${c} answered. Try again.`,
  unreachable: () => 'Could not reach the server. Check this phone\'s network connection and try again.',
  auth_failed: () => 'The server refused this phone\'s sign-in. Reload the page and try again.',
  bad_link: () => 'The pairing link holds no valid computer key.',
};

export function pairFailureMessage(code: string, computer: string): string {
  const words = pairMessages[code];
  return words ? words(computer) : `The server refused the pairing request (${code}). Try again.`;
}

interface EndWords { words: (computer: string) => string; retry: boolean }

const endReasons: Record<string, EndWords> = {
  not_paired: { words: (c) => `${c} does not know this phone any more. Remove it here and pair again.`, retry: false },
  revoked: { words: (c) => `${c} removed this phone. Pair again to connect.`, retry: false },
  not_allowed: { words: (c) => `${c} does not accept this phone. Pair again to connect.`, retry: false },
  bad_signature: { words: (c) => `${c} could not verify this phone's answer.`, retry: false },
  offer_not_signed: { words: (c) => `The session offer was not signed by ${c}, so this phone refused it.`, retry: false },
  mac_closed: { words: (c) => `${c} ended the session.`, retry: false },
  capture_failed: { words: (c) => `${c} could not capture its screen.`, retry: false },
  offer_failed: { words: (c) => `${c} could not start the session.`, retry: false },
  answer_timeout: { words: (c) => `${c} gave up waiting for this phone.`, retry: true },
  bad_answer: { words: (c) => `${c} could not use this phone's answer.`, retry: false },
  ice_failed: { words: (c) => `The direct connection to ${c} failed.`, retry: true },
  replaced: { words: (c) => `Another phone connected to ${c}.`, retry: false },
  mac_offline: { words: (c) => `${c} is offline.`, retry: true },
  mac_busy: { words: (c) => `Too many phones are trying to reach ${c}. Try again in a minute.`, retry: true },
  too_many_joins: { words: (c) => `${c} was asked too often. Try again in a minute.`, retry: true },
  no_offer: { words: (c) => `${c} did not start the session.`, retry: true },
  connection_lost: { words: () => 'The connection to the server was lost.', retry: true },
  going_away: { words: () => 'The server is restarting.', retry: true },
  rate_limited: { words: () => 'The server cut the connection (too many messages).', retry: true },
  sign_in_timeout: { words: () => 'Signing in to the server took too long.', retry: true },
  auth_failed: { words: () => 'The server refused this phone\'s sign-in.', retry: false },
  user: { words: () => 'Disconnected.', retry: false },
};

export function endMessage(reason: string, computer: string): { message: string; retry: boolean } {
  const known = endReasons[reason];
  if (known) return { message: known.words(computer), retry: known.retry };
  return { message: `The session ended (${reason}).`, retry: false };
}

type Connection = 'closed' | 'open' | 'signing-in' | 'authed';

interface PairTask {
  kind: 'pair';
  link: PairingLink;
  phoneName: string;
  request?: string;
  macId?: string;
  deadline?: number;
}

interface SessionTask {
  kind: 'session';
  mac: string;
  key: string;
  name: string;
  stage: 'waiting' | 'joining' | 'joined' | 'offered' | 'answered';
  session?: string;
  offerDeadline?: number;
  remoteCandidates: IceCandidate[];
  localCandidates: IceCandidate[];
}

type Json = Record<string, unknown>;

const text = (message: Json, key: string): string | undefined =>
  typeof message[key] === 'string' ? (message[key] as string) : undefined;

export class ViewerSignaling {
  private connection: Connection = 'closed';
  private task: PairTask | SessionTask | undefined;
  private lastHeard = 0;
  private lastPing = 0;
  private chain: Promise<void> = Promise.resolve();
  private servers: IceServer[] = [];

  constructor(private readonly deps: SignalingDeps) {}

  get signedIn(): boolean {
    return this.connection === 'authed';
  }

  // The ICE servers of the last sign-in (none when the server named none or sent a malformed
  // list), for the next peer connection.
  get iceServers(): IceServer[] {
    return this.servers.map((server) => ({ ...server, urls: [...server.urls] }));
  }

  // Resolves once every input given so far has been handled.
  idle(): Promise<void> {
    return this.chain;
  }

  socketOpened(): Promise<void> {
    return this.serial(() => {
      this.connection = 'open';
      this.lastHeard = this.lastPing = this.deps.now();
    });
  }

  // `reason` is the WebSocket close reason, when the server gave one.
  socketClosed(reason?: string): Promise<void> {
    return this.serial(() => {
      const signedIn = this.connection === 'authed';
      this.connection = 'closed';
      const task = this.task;
      if (task?.kind === 'pair') this.pairFailed(signedIn ? 'connection_lost' : 'unreachable');
      else if (task) this.end(reason && endReasons[reason] ? reason : 'connection_lost');
    });
  }

  received(data: string): Promise<void> {
    return this.serial(async () => {
      this.lastHeard = this.deps.now();
      if (data === 'pong') return;
      let message: unknown;
      try {
        message = JSON.parse(data);
      } catch {
        return;
      }
      if (typeof message !== 'object' || message === null || Array.isArray(message)) return;
      await this.dispatch(message as Json);
    });
  }

  // Keep-alive and time-outs; the app calls it about once a second.
  tick(): Promise<void> {
    return this.serial(() => {
      const now = this.deps.now();
      if (this.connection !== 'closed') {
        if (now - this.lastHeard >= SILENCE_LIMIT_MS) {
          this.deps.emit({ type: 'close-socket', reason: 'The server stopped answering.' });
          this.lastHeard = now;
        } else if (now - this.lastPing >= PING_INTERVAL_MS) {
          this.deps.send('ping');
          this.lastPing = now;
        }
      }
      const task = this.task;
      if (task?.kind === 'pair' && task.deadline !== undefined && now >= task.deadline) this.pairFailed('timeout');
      if (task?.kind === 'session' && task.offerDeadline !== undefined && now >= task.offerDeadline) {
        this.sendJson({ type: 'bye', reason: 'no_offer' });
        this.end('no_offer');
      }
    });
  }

  // Starts pairing now, or once signed in.
  pair(link: PairingLink, phoneName: string): Promise<void> {
    return this.serial(async () => {
      this.task = { kind: 'pair', link, phoneName };
      if (this.connection === 'authed') await this.startTask();
    });
  }

  // Starts a session with a paired computer now, or once signed in.
  join(mac: string, key: string, name: string): Promise<void> {
    return this.serial(async () => {
      this.task = { kind: 'session', mac, key, name, stage: 'waiting', remoteCandidates: [], localCandidates: [] };
      if (this.connection === 'authed') await this.startTask();
    });
  }

  // The answer to the offer last reported, made after the offer was applied.
  answer(sdp: string): Promise<void> {
    return this.serial(async () => {
      const task = this.task;
      if (task?.kind !== 'session' || task.stage !== 'offered' || task.session === undefined) return;
      const sig = await this.deps.crypto.sign(answerText(task.mac, this.deps.crypto.deviceId, task.session, sdp));
      if (this.task !== task) return;
      this.sendJson({ type: 'answer', sdp, session: task.session, sig });
      task.stage = 'answered';
      for (const candidate of task.remoteCandidates.splice(0)) this.deps.emit({ type: 'candidate', candidate });
      for (const candidate of task.localCandidates.splice(0)) this.sendJson({ type: 'ice', ...candidate });
    });
  }

  localCandidate(candidate: IceCandidate): Promise<void> {
    return this.serial(() => {
      const task = this.task;
      if (task?.kind !== 'session') return;
      if (task.stage === 'answered') this.sendJson({ type: 'ice', ...candidate });
      else task.localCandidates.push(candidate);
    });
  }

  // Ends the current session or pairing from this side; `reason` goes to the computer.
  leave(reason: string): Promise<void> {
    return this.serial(() => {
      const task = this.task;
      this.task = undefined;
      if (task?.kind === 'session' && task.stage !== 'waiting' && this.connection === 'authed')
        this.sendJson({ type: 'bye', reason });
    });
  }

  private serial(step: () => void | Promise<void>): Promise<void> {
    this.chain = this.chain.then(step).catch((error: unknown) => {
      // A failing step must not stall every later input.
      console.error('signaling:', error);
    });
    return this.chain;
  }

  private sendJson(message: Json): void {
    this.deps.send(JSON.stringify(message));
  }

  private async dispatch(message: Json): Promise<void> {
    switch (message['type']) {
      case 'challenge': {
        const nonce = text(message, 'nonce');
        if (this.connection !== 'open' || nonce === undefined) return;
        this.connection = 'signing-in';
        const { crypto } = this.deps;
        const sig = await crypto.sign(authText('viewer', crypto.deviceId, nonce));
        this.sendJson({ type: 'auth', key: crypto.publicKey, sig });
        return;
      }
      case 'authed':
        if (this.connection !== 'signing-in') return;
        if (text(message, 'device') !== this.deps.crypto.deviceId) return this.authFailed();
        this.connection = 'authed';
        this.servers = this.authedIceServers(message);
        this.deps.emit({ type: 'signed-in' });
        return this.startTask();
      case 'pair-result':
        return this.pairResult(message);
      case 'error':
        return this.error(message);
      case 'joined': {
        const task = this.task;
        if (task?.kind !== 'session' || task.stage !== 'joining' || text(message, 'mac') !== task.mac) return;
        task.stage = 'joined';
        this.deps.emit({ type: 'joined' });
        return;
      }
      case 'offer':
        return this.offer(message);
      case 'ice':
        return this.remoteCandidate(message);
      case 'bye': {
        const task = this.task;
        if (task?.kind !== 'session' || task.stage === 'waiting') return;
        this.end(text(message, 'reason') ?? 'ended');
        return;
      }
    }
  }

  private authedIceServers(message: Json): IceServer[] {
    if (!('iceServers' in message)) return [];
    const servers = parseIceServers(message['iceServers']);
    if (servers) return servers;
    console.warn('signaling: the server\'s ICE servers are malformed; connecting without them');
    return [];
  }

  private async startTask(): Promise<void> {
    const task = this.task;
    const { crypto } = this.deps;
    if (task?.kind === 'pair' && task.request === undefined) {
      const macId = await crypto.idOfKey(task.link.key);
      if (this.task !== task) return;
      if (macId === undefined) return this.pairFailed('bad_link');
      const proof = await crypto.pairProof(task.link.secret, macId, crypto.publicKey, task.phoneName);
      if (this.task !== task) return;
      task.macId = macId;
      task.request = crypto.randomId();
      task.deadline = this.deps.now() + PAIR_TIMEOUT_MS;
      this.sendJson({ type: 'pair-request', mac: macId, request: task.request, key: crypto.publicKey, name: task.phoneName, proof });
      this.deps.emit({ type: 'pair-waiting', computer: task.link.name });
    } else if (task?.kind === 'session' && task.stage === 'waiting') {
      task.stage = 'joining';
      task.offerDeadline = this.deps.now() + OFFER_TIMEOUT_MS;
      this.sendJson({ type: 'join', mac: task.mac });
    }
  }

  private async pairResult(message: Json): Promise<void> {
    const task = this.task;
    if (task?.kind !== 'pair' || task.request === undefined || text(message, 'request') !== task.request) return;
    if (message['ok'] !== true) return this.pairFailed('refused');
    const macId = task.macId!;
    const sig = text(message, 'sig') ?? '';
    const trusted = await this.deps.crypto.verify(task.link.key, allowText(macId, this.deps.crypto.publicKey), sig);
    if (this.task !== task) return;
    if (!trusted) return this.pairFailed('bad_signature');
    this.task = undefined;
    this.deps.emit({ type: 'paired', mac: macId, key: task.link.key, name: text(message, 'name') || task.link.name });
  }

  private error(message: Json): void {
    const code = text(message, 'error') ?? 'unknown';
    const task = this.task;
    if (code === 'auth_failed') return this.authFailed();
    if (task?.kind === 'pair') {
      const request = text(message, 'request');
      if (task.request !== undefined && (request === undefined || request === task.request)) this.pairFailed(code);
    } else if (task?.kind === 'session' && task.stage !== 'waiting') {
      // Errors about the join itself; others (a late candidate after a bye) change nothing.
      if (code === 'mac_offline' || code === 'not_allowed' || code === 'mac_busy' || code === 'too_many_joins') this.end(code);
    }
  }

  private async offer(message: Json): Promise<void> {
    const task = this.task;
    if (task?.kind !== 'session' || (task.stage !== 'joining' && task.stage !== 'joined')) return;
    const sdp = text(message, 'sdp'), session = text(message, 'session'), sig = text(message, 'sig');
    const trusted = sdp !== undefined && session !== undefined && sig !== undefined &&
      await this.deps.crypto.verify(task.key, offerText(task.mac, this.deps.crypto.deviceId, session, sdp), sig);
    if (this.task !== task) return;
    if (!trusted) {
      // Never answer an offer the paired computer did not sign.
      this.sendJson({ type: 'bye', reason: 'bad_signature' });
      this.end('offer_not_signed');
      return;
    }
    task.stage = 'offered';
    task.session = session;
    delete task.offerDeadline;
    this.deps.emit({ type: 'offer', sdp: sdp!, session: session! });
  }

  private remoteCandidate(message: Json): void {
    const task = this.task;
    if (task?.kind !== 'session' || task.stage === 'waiting') return;
    const candidate = text(message, 'candidate');
    if (candidate === undefined) return;
    const index = message['sdpMLineIndex'];
    const ice: IceCandidate = {
      candidate,
      sdpMid: text(message, 'sdpMid') ?? null,
      sdpMLineIndex: typeof index === 'number' && Number.isInteger(index) && index >= 0 ? index : 0,
    };
    // Until the offer is applied (the answer is made) the peer connection cannot take them.
    if (task.stage === 'answered') this.deps.emit({ type: 'candidate', candidate: ice });
    else task.remoteCandidates.push(ice);
  }

  private authFailed(): void {
    const task = this.task;
    if (task?.kind === 'pair') this.pairFailed('auth_failed');
    else if (task) this.end('auth_failed');
  }

  private pairFailed(code: string): void {
    const task = this.task;
    if (task?.kind !== 'pair') return;
    this.task = undefined;
    this.deps.emit({ type: 'pair-failed', code, message: pairFailureMessage(code, task.link.name || 'The computer') });
  }

  private end(reason: string): void {
    const task = this.task;
    if (task?.kind !== 'session') return;
    this.task = undefined;
    this.deps.emit({ type: 'ended', reason, ...endMessage(reason, task.name || 'The computer') });
  }
}
