import { test } from 'node:test';
import assert from 'node:assert/strict';
import { generateKeyPairSync, sign as nodeSign, verify as nodeVerify, createPublicKey } from 'node:crypto';
import { ViewerSignaling, endMessage, pairFailureMessage, parseIceServers, type IceServer, type SignalingCrypto, type SignalingEvent } from '../src/core/signaling';
import type { PairingLink } from '../src/core/pairingLink';
import * as identity from '../src/core/identity';

// Readable stand-in crypto: a key "signs" a text by prefixing its name.
const fakeCrypto: SignalingCrypto = {
  publicKey: 'PHONEKEY',
  deviceId: 'DEV',
  sign: async (text) => `PHONEKEY|${text}`,
  verify: async (key, text, sig) => sig === `${key}|${text}`,
  pairProof: async (secret, mac, key, name) => `proof(${secret.length}|${mac}|${key}|${name})`,
  idOfKey: async (key) => `id(${key})`,
  randomId: () => 'R1',
};

const link: PairingLink = { key: 'MACKEY', secret: new Uint8Array(32), name: 'Studio Mac', host: 'h' };
const mac = 'id(MACKEY)';
const allowSig = `MACKEY|kovra-allow\n${mac}\nPHONEKEY`;
const offerSig = (session: string, sdp: string) => `MACKEY|kovra-offer\n${mac}\nDEV\n${session}\n${sdp}`;

type Step =
  | ['open'] | ['close', string?] | ['recv', unknown] | ['recvText', string] | ['at', number] | ['tick']
  | ['pair'] | ['join'] | ['answer', string] | ['local', string] | ['leave', string];
type Out = { send: unknown } | { emit: SignalingEvent };

async function play(steps: Step[], crypto: SignalingCrypto = fakeCrypto): Promise<Out[]> {
  const out: Out[] = [];
  let now = 0;
  const machine = new ViewerSignaling({
    crypto,
    now: () => now,
    send: (text) => out.push({ send: text === 'ping' ? 'ping' : JSON.parse(text) }),
    emit: (event) => out.push({ emit: event }),
  });
  // Each input is handed over at once, as the socket would; the clock moves only once all
  // earlier inputs were handled.
  for (const step of steps) {
    if (step[0] === 'at') await machine.idle();
    switch (step[0]) {
      case 'open': void machine.socketOpened(); break;
      case 'close': void machine.socketClosed(step[1]); break;
      case 'recv': void machine.received(JSON.stringify(step[1])); break;
      case 'recvText': void machine.received(step[1]); break;
      case 'at': now = step[1]; break;
      case 'tick': void machine.tick(); break;
      case 'pair': void machine.pair(link, 'My phone'); break;
      case 'join': void machine.join(mac, 'MACKEY', 'Studio Mac'); break;
      case 'answer': void machine.answer(step[1]); break;
      case 'local': void machine.localCandidate({ candidate: step[1], sdpMid: '0', sdpMLineIndex: 0 }); break;
      case 'leave': void machine.leave(step[1]); break;
    }
  }
  await machine.idle();
  return out;
}

const signIn: Step[] = [['open'], ['recv', { type: 'challenge', nonce: 'N1' }], ['recv', { type: 'authed', device: 'DEV' }]];
const signInOut: Out[] = [
  { send: { type: 'auth', key: 'PHONEKEY', sig: 'PHONEKEY|kovra-auth\nviewer\nDEV\nN1' } },
  { emit: { type: 'signed-in' } },
];
const pairRequest: Out = {
  send: { type: 'pair-request', mac, request: 'R1', key: 'PHONEKEY', name: 'My phone', proof: `proof(32|${mac}|PHONEKEY|My phone)` },
};
const waiting: Out = { emit: { type: 'pair-waiting', computer: 'Studio Mac' } };
// A tick every 25 s until `until`, each ping answered.
const keptAlive = (until: number): Step[] =>
  Array.from({ length: until / 25_000 }, (_, i): Step[] => [['at', (i + 1) * 25_000], ['tick'], ['recvText', 'pong']]).flat();
const failed = (code: string): Out => ({ emit: { type: 'pair-failed', code, message: pairFailureMessage(code, 'Studio Mac') } });
const ended = (reason: string): Out => ({ emit: { type: 'ended', reason, ...endMessage(reason, 'Studio Mac') } });

test('pairing: request, wait, check the acceptance, and report only what verified', async () => {
  const cases: Array<[string, Step[], Out[]]> = [
    ['accepted with the computer\'s signature',
      [['pair'], ...signIn, ['recv', { type: 'pair-result', mac, request: 'R1', ok: true, name: 'Ayşe’s Mac', sig: allowSig }]],
      [...signInOut, pairRequest, waiting, { emit: { type: 'paired', mac, key: 'MACKEY', name: 'Ayşe’s Mac' } }]],
    ['pairing asked for after sign-in starts at once',
      [...signIn, ['pair'], ['recv', { type: 'pair-result', mac, request: 'R1', ok: true, sig: allowSig }]],
      [...signInOut, pairRequest, waiting, { emit: { type: 'paired', mac, key: 'MACKEY', name: 'Studio Mac' } }]],
    ['refused on the computer',
      [['pair'], ...signIn, ['recv', { type: 'pair-result', mac, request: 'R1', ok: false }]],
      [...signInOut, pairRequest, waiting, failed('refused')]],
    ['accepted but signed by another key',
      [['pair'], ...signIn, ['recv', { type: 'pair-result', mac, request: 'R1', ok: true, name: 'X', sig: allowSig.replace('MACKEY|', 'OTHER|') }]],
      [...signInOut, pairRequest, waiting, failed('bad_signature')]],
    ['accepted without a signature',
      [['pair'], ...signIn, ['recv', { type: 'pair-result', mac, request: 'R1', ok: true }]],
      [...signInOut, pairRequest, waiting, failed('bad_signature')]],
    ['"ok" that is not true is a refusal',
      [['pair'], ...signIn, ['recv', { type: 'pair-result', mac, request: 'R1', ok: 'true', sig: allowSig }]],
      [...signInOut, pairRequest, waiting, failed('refused')]],
    ['a result for another request is ignored',
      [['pair'], ...signIn, ['recv', { type: 'pair-result', mac, request: 'R0', ok: false }],
        ['recv', { type: 'pair-result', mac, request: 'R1', ok: true, name: 'M', sig: allowSig }]],
      [...signInOut, pairRequest, waiting, { emit: { type: 'paired', mac, key: 'MACKEY', name: 'M' } }]],
    ...(['pairing_closed', 'mac_offline', 'key_mismatch', 'duplicate_request', 'too_many_requests'] as const).map(
      (code): [string, Step[], Out[]] => [`server error ${code}`,
        [['pair'], ...signIn, ['recv', { type: 'error', error: code, message: 'x', request: 'R1' }]],
        [...signInOut, pairRequest, waiting, failed(code)]]),
    ['an error about another request is ignored',
      [['pair'], ...signIn, ['recv', { type: 'error', error: 'duplicate_request', request: 'R0' }]],
      [...signInOut, pairRequest, waiting]],
    ['time-out after 6 minutes, pinging meanwhile',
      [['pair'], ...signIn, ...keptAlive(350_000), ['at', 359_999], ['tick'], ['at', 360_000], ['tick']],
      [...signInOut, pairRequest, waiting, ...Array(14).fill({ send: 'ping' }), failed('timeout')]],
    ['connection lost while waiting',
      [['pair'], ...signIn, ['close']],
      [...signInOut, pairRequest, waiting, failed('connection_lost')]],
    ['the server cannot be reached',
      [['pair'], ['close']],
      [failed('unreachable')]],
    ['the connection drops during sign-in',
      [['pair'], ['open'], ['recv', { type: 'challenge', nonce: 'N1' }], ['close']],
      [signInOut[0]!, failed('unreachable')]],
    ['sign-in refused',
      [['pair'], ['open'], ['recv', { type: 'challenge', nonce: 'N1' }], ['recv', { type: 'error', error: 'auth_failed' }]],
      [signInOut[0]!, failed('auth_failed')]],
    ['signed in as another device',
      [['pair'], ['open'], ['recv', { type: 'challenge', nonce: 'N1' }], ['recv', { type: 'authed', device: 'OTHER' }]],
      [signInOut[0]!, failed('auth_failed')]],
  ];
  for (const [name, steps, expected] of cases) assert.deepEqual(await play(steps), expected, name);
});

const sdp = 'v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n';
const offer = { type: 'offer', sdp, session: 'S1', sig: offerSig('S1', sdp) };
const ice = (c: string) => ({ type: 'ice', candidate: c, sdpMid: null, sdpMLineIndex: 0 });
const joinSteps: Step[] = [['join'], ...signIn, ['recv', { type: 'joined', mac }]];
const joinOut: Out[] = [...signInOut, { send: { type: 'join', mac } }, { emit: { type: 'joined' } }];
const answerOut: Out = { send: { type: 'answer', sdp: 'ANSWER', session: 'S1', sig: `PHONEKEY|kovra-answer\n${mac}\nDEV\nS1\nANSWER` } };
const remote = (c: string, sdpMid: string | null = null, sdpMLineIndex = 0): Out =>
  ({ emit: { type: 'candidate', candidate: { candidate: c, sdpMid, sdpMLineIndex } } });

test('joining: verify the offer, answer the same session, trickle candidates both ways', async () => {
  const cases: Array<[string, Step[], Out[]]> = [
    ['early candidates are kept until the offer is applied, in order',
      [...joinSteps, ['recv', ice('c1')], ['recv', offer], ['recv', ice('c2')], ['local', 'l1'], ['answer', 'ANSWER'],
        ['recv', { type: 'ice', candidate: 'c3', sdpMid: '0', sdpMLineIndex: 1 }], ['local', 'l2']],
      [...joinOut, { emit: { type: 'offer', sdp, session: 'S1' } }, answerOut, remote('c1'), remote('c2'),
        { send: { type: 'ice', candidate: 'l1', sdpMid: '0', sdpMLineIndex: 0 } }, remote('c3', '0', 1),
        { send: { type: 'ice', candidate: 'l2', sdpMid: '0', sdpMLineIndex: 0 } }]],
    ['an offer signed by another key is refused with bad_signature and never answered',
      [...joinSteps, ['recv', { ...offer, sig: offerSig('S1', sdp).replace('MACKEY|', 'OTHER|') }], ['answer', 'ANSWER'], ['recv', ice('c1')]],
      [...joinOut, { send: { type: 'bye', reason: 'bad_signature' } }, ended('offer_not_signed')]],
    ['an offer signed for another session is refused',
      [...joinSteps, ['recv', { ...offer, session: 'S2' }]],
      [...joinOut, { send: { type: 'bye', reason: 'bad_signature' } }, ended('offer_not_signed')]],
    ['an offer without a signature is refused',
      [...joinSteps, ['recv', { type: 'offer', sdp, session: 'S1' }]],
      [...joinOut, { send: { type: 'bye', reason: 'bad_signature' } }, ended('offer_not_signed')]],
    ['a second offer in the same join is ignored',
      [...joinSteps, ['recv', offer], ['recv', { ...offer, session: 'S2', sig: offerSig('S2', sdp) }]],
      [...joinOut, { emit: { type: 'offer', sdp, session: 'S1' } }]],
    ['a bye from the computer ends the session with its reason',
      [...joinSteps, ['recv', offer], ['answer', 'ANSWER'], ['recv', { type: 'bye', reason: 'revoked' }], ['recv', ice('late')]],
      [...joinOut, { emit: { type: 'offer', sdp, session: 'S1' } }, answerOut, ended('revoked')]],
    ['the computer offline when joining',
      [['join'], ...signIn, ['recv', { type: 'error', error: 'mac_offline', message: 'x' }]],
      [...signInOut, { send: { type: 'join', mac } }, ended('mac_offline')]],
    ['a revoked phone is not allowed to join',
      [['join'], ...signIn, ['recv', { type: 'error', error: 'not_allowed' }]],
      [...signInOut, { send: { type: 'join', mac } }, ended('not_allowed')]],
    ['a computer with too many phones waiting ends the join',
      [['join'], ...signIn, ['recv', { type: 'error', error: 'mac_busy' }]],
      [...signInOut, { send: { type: 'join', mac } }, ended('mac_busy')]],
    ['joining too often ends the join',
      [['join'], ...signIn, ['recv', { type: 'error', error: 'too_many_joins' }]],
      [...signInOut, { send: { type: 'join', mac } }, ended('too_many_joins')]],
    ['a stray not_joined error changes nothing',
      [...joinSteps, ['recv', { type: 'error', error: 'not_joined' }], ['recv', offer]],
      [...joinOut, { emit: { type: 'offer', sdp, session: 'S1' } }]],
    ['no offer within 45 s',
      [...joinSteps, ['at', 44_999], ['tick'], ['recvText', 'pong'], ['at', 45_000], ['tick']],
      [...joinOut, { send: 'ping' }, { send: { type: 'bye', reason: 'no_offer' } }, ended('no_offer')]],
    ['the server connection drops mid-session',
      [...joinSteps, ['recv', offer], ['answer', 'ANSWER'], ['close']],
      [...joinOut, { emit: { type: 'offer', sdp, session: 'S1' } }, answerOut, ended('connection_lost')]],
    ['the server shuts down',
      [...joinSteps, ['close', 'going_away']],
      [...joinOut, ended('going_away')]],
    ['leaving sends a bye and ignores what follows',
      [...joinSteps, ['recv', offer], ['answer', 'ANSWER'], ['leave', 'user'], ['recv', ice('c9')], ['recv', { type: 'bye', reason: 'x' }]],
      [...joinOut, { emit: { type: 'offer', sdp, session: 'S1' } }, answerOut, { send: { type: 'bye', reason: 'user' } }]],
    ['joining again after an end starts a new join on the same connection',
      [...joinSteps, ['recv', { type: 'bye', reason: 'ice_failed' }], ['join'], ['recv', { type: 'joined', mac }], ['recv', offer]],
      [...joinOut, ended('ice_failed'), { send: { type: 'join', mac } }, { emit: { type: 'joined' } }, { emit: { type: 'offer', sdp, session: 'S1' } }]],
    ['garbage from the server is ignored',
      [...joinSteps, ['recvText', 'not json'], ['recvText', '[1]'], ['recvText', 'null'], ['recv', { type: 'ice' }], ['recv', offer]],
      [...joinOut, { emit: { type: 'offer', sdp, session: 'S1' } }]],
  ];
  for (const [name, steps, expected] of cases) assert.deepEqual(await play(steps), expected, name);
});

test('keep-alive: a ping every 25 s, and the socket given up after 70 s of silence', async () => {
  const steps: Step[] = [...joinSteps, ['recv', offer], ['answer', 'ANSWER']];
  for (let t = 5_000; t <= 70_000; t += 5_000) steps.push(['at', t], ['tick']);
  const out = await play(steps);
  const after = out.slice(joinOut.length + 2);
  assert.deepEqual(after, [{ send: 'ping' }, { send: 'ping' }, { emit: { type: 'close-socket', reason: 'The server stopped answering.' } }]);
});

test('every bye reason and error code that ends a session has words, and only transient ones retry', () => {
  const retry = ['mac_offline', 'ice_failed', 'answer_timeout', 'connection_lost', 'going_away', 'rate_limited', 'sign_in_timeout', 'no_offer',
    'mac_busy', 'too_many_joins'];
  const final = ['not_paired', 'bad_signature', 'offer_not_signed', 'mac_closed', 'capture_failed', 'offer_failed', 'bad_answer',
    'replaced', 'revoked', 'not_allowed', 'auth_failed', 'user'];
  for (const reason of [...retry, ...final]) {
    const { message, retry: again } = endMessage(reason, 'Studio Mac');
    assert.equal(again, retry.includes(reason), reason);
    assert.doesNotMatch(message, new RegExp(reason), reason);
    assert.match(message, /^[A-Z].*\.$/, reason);
  }
  assert.deepEqual(endMessage('strange_thing', 'M'), { message: 'The session ended (strange_thing).', retry: false });
  for (const code of ['refused', 'pairing_closed', 'bad_signature', 'mac_offline', 'timeout', 'key_mismatch', 'duplicate_request',
    'too_many_requests', 'connection_lost', 'unreachable', 'auth_failed']) {
    assert.doesNotMatch(pairFailureMessage(code, 'Studio Mac'), new RegExp(code), code);
  }
});

test('with real keys: the offer verifies against the computer key and the answer against the phone key', async () => {
  const phone = await identity.createKeyPair();
  const phoneKey = await identity.exportPublicKey(phone.publicKey);
  const deviceId = (await identity.idOfKey(phoneKey))!;
  const computer = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const computerKey = computer.publicKey.export({ format: 'der', type: 'spki' }).subarray(-65).toString('base64url');
  const computerMac = (await identity.idOfKey(computerKey))!;
  const crypto: SignalingCrypto = {
    publicKey: phoneKey, deviceId, sign: (text) => identity.sign(phone.privateKey, text), verify: identity.verify,
    pairProof: identity.pairProof, idOfKey: identity.idOfKey, randomId: () => identity.randomId(),
  };
  const signed = (text: string) => nodeSign('sha256', Buffer.from(text), { key: computer.privateKey, dsaEncoding: 'ieee-p1363' }).toString('base64url');
  const out: Out[] = [];
  const machine = new ViewerSignaling({
    crypto, now: () => 0, send: (text) => out.push({ send: JSON.parse(text) }), emit: (event) => out.push({ emit: event }),
  });
  void machine.socketOpened();
  void machine.received(JSON.stringify({ type: 'challenge', nonce: 'Q2hhbGxlbmdl' }));
  void machine.received(JSON.stringify({ type: 'authed', device: deviceId }));
  void machine.join(computerMac, computerKey, 'Mac');
  void machine.received(JSON.stringify({ type: 'joined', mac: computerMac }));
  void machine.received(JSON.stringify({ type: 'offer', sdp, session: 'S1', sig: signed(identity.offerText(computerMac, deviceId, 'S1', sdp)) }));
  void machine.answer('v=0\r\nanswer\r\n');
  await machine.idle();

  const phoneVerifier = createPublicKey({
    format: 'jwk',
    key: { kty: 'EC', crv: 'P-256', x: Buffer.from(phoneKey, 'base64url').subarray(1, 33).toString('base64url'), y: Buffer.from(phoneKey, 'base64url').subarray(33).toString('base64url') },
  });
  const check = (text: string, sig: string) =>
    nodeVerify('sha256', Buffer.from(text), { key: phoneVerifier, dsaEncoding: 'ieee-p1363' }, Buffer.from(sig, 'base64url'));
  const auth = out[0] as { send: { type: string; sig: string } };
  assert.equal(auth.send.type, 'auth');
  assert.ok(check(`kovra-auth\nviewer\n${deviceId}\nQ2hhbGxlbmdl`, auth.send.sig));
  assert.deepEqual(out.slice(1, 4), [{ emit: { type: 'signed-in' } }, { send: { type: 'join', mac: computerMac } }, { emit: { type: 'joined' } }]);
  assert.deepEqual(out[4], { emit: { type: 'offer', sdp, session: 'S1' } });
  const answer = out[5] as { send: { type: string; session: string; sig: string; sdp: string } };
  assert.equal(answer.send.type, 'answer');
  assert.equal(answer.send.session, 'S1');
  assert.ok(check(identity.answerText(computerMac, deviceId, 'S1', 'v=0\r\nanswer\r\n'), answer.send.sig));
  assert.equal(out.length, 6);
});

test('ICE servers: the RTCIceServer form of "authed" is read, anything else is none', () => {
  const turn = { urls: ['turn:t.example.net:3478?transport=udp', 'turns:t.example.net:443?transport=tcp'], username: '1800086400:abc', credential: 'rdRes6D4AdS5DA7lyYxp56skEtQ=' };
  const cases: Array<[string, unknown, IceServer[] | undefined]> = [
    ['empty list', [], []],
    ['one URL as a string', [{ urls: 'stun:s.example.net:3478' }], [{ urls: ['stun:s.example.net:3478'] }]],
    ['STUN and TURN, unknown members dropped', [{ urls: ['stun:s.example.net:3478'], extra: 1 }, turn], [{ urls: ['stun:s.example.net:3478'] }, turn]],
    ['not an array', { urls: 'stun:x' }, undefined],
    ['null', null, undefined],
    ['an entry that is no object', [{ urls: 'stun:x' }, 'stun:y'], undefined],
    ['an entry that is an array', [['stun:x']], undefined],
    ['no urls', [{ username: 'u' }], undefined],
    ['empty urls', [{ urls: [] }], undefined],
    ['a URL that is no string', [{ urls: ['stun:x', 7] }], undefined],
    ['a username that is no string', [{ urls: 'turn:x', username: 5, credential: 'c' }], undefined],
    ['a credential that is null', [{ urls: 'turn:x', username: 'u', credential: null }], undefined],
  ];
  for (const [name, value, expected] of cases) assert.deepEqual(parseIceServers(value), expected, name);
});

test('ICE servers: each sign-in replaces those of the one before', async () => {
  const machine = new ViewerSignaling({ crypto: fakeCrypto, now: () => 0, send: () => undefined, emit: () => undefined });
  const signInWith = async (authed: Record<string, unknown>) => {
    await machine.socketClosed();
    await machine.socketOpened();
    await machine.received(JSON.stringify({ type: 'challenge', nonce: 'N1' }));
    await machine.received(JSON.stringify({ type: 'authed', device: 'DEV', ...authed }));
    assert.equal(machine.signedIn, true);
    return machine.iceServers;
  };
  const stun = [{ urls: ['stun:s.example.net:3478'] }];
  const warnings: unknown[] = [];
  const warn = console.warn;
  console.warn = (...args: unknown[]) => void warnings.push(args.join(' '));
  try {
    assert.deepEqual(await signInWith({}), []);
    assert.deepEqual(await signInWith({ iceServers: stun }), stun);
    assert.deepEqual(await signInWith({ iceServers: 'stun:s.example.net' }), []);
    assert.deepEqual(warnings, ['signaling: the server\'s ICE servers are malformed; connecting without them']);
    assert.deepEqual(await signInWith({ iceServers: stun }), stun);
    assert.deepEqual(await signInWith({}), []);
  } finally {
    console.warn = warn;
  }
  // What the page hands to RTCPeerConnection is a copy.
  await signInWith({ iceServers: stun });
  machine.iceServers[0]!.urls.push('stun:other');
  assert.deepEqual(machine.iceServers, stun);
});
