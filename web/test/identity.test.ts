import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, createHmac, generateKeyPairSync, sign as nodeSign, verify as nodeVerify, createPublicKey } from 'node:crypto';
import {
  allowText, answerText, authText, createKeyPair, exportPublicKey, idOfKey, offerText, pairProof, pairText, sign, verify,
} from '../src/core/identity';

// The RFC 6979 (A.2.5) P-256 key and its published signature over "sample".
const rfcPoint = Buffer.from(
  '0460FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6' +
  '7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299', 'hex');
const rfcKey = rfcPoint.toString('base64url');
const rfcSample = Buffer.from(
  'EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716' +
  'F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8', 'hex').toString('base64url');
// The agent's own unit tests pin this signature of an answer text made with the RFC key.
const agentAnswerSig = Buffer.from(
  '00B385126A4767B605E2321647CF2A95ED145DC30A87A7D7AB739E06AC3B0B0D' +
  '2397678538A7E0E184943CC31C11465C6870E976FF5E6B8F6ED00859D772054C', 'hex').toString('base64url');
const agentAnswer = answerText('macID', 'deviceID', 'session-1', 'v=0\r\no=- 1 2 IN IP4 127.0.0.1');

test('ids are the SHA-256 of the 65 raw key bytes, and only of such keys', async () => {
  const expected = createHash('sha256').update(rfcPoint).digest('base64url');
  assert.equal(expected, 'sYuGzhOJ5G3oeqSlExzoPBFg-jPAh6sVuGNXTTHY_zw');  // the agent's value for the same key
  assert.equal(await idOfKey(rfcKey), expected);
  assert.equal(await idOfKey(new Uint8Array(rfcPoint)), expected);
  const compressed = Buffer.from(rfcPoint.subarray(0, 33)); compressed[0] = 0x02;
  const wrongPrefix = Buffer.from(rfcPoint); wrongPrefix[0] = 0x03;
  for (const bad of [compressed, wrongPrefix, rfcPoint.subarray(0, 64), Buffer.concat([rfcPoint, Buffer.from([0])])])
    assert.equal(await idOfKey(bad.toString('base64url')), undefined, bad.toString('hex'));
  for (const bad of ['', rfcKey + '=', '+' + rfcKey.slice(1)]) assert.equal(await idOfKey(bad), undefined, bad);
});

test('signed texts are labelled, joined by line feeds, never escaped and end without one', () => {
  const cases: Array<[string, string]> = [
    [authText('viewer', 'DEV', 'n0nce'), 'kovra-auth\nviewer\nDEV\nn0nce'],
    [authText('agent', 'MAC', 'n0nce'), 'kovra-auth\nagent\nMAC\nn0nce'],
    [allowText('MAC', 'KEY'), 'kovra-allow\nMAC\nKEY'],
    [pairText('MAC', 'KEY', "Ayşe'nin iPhone'u"), "kovra-pair\nMAC\nKEY\nAyşe'nin iPhone'u"],
    [offerText('MAC', 'DEV', 'S1', 'v=0\r\ns=-\r\n'), 'kovra-offer\nMAC\nDEV\nS1\nv=0\r\ns=-\r\n'],
    [answerText('MAC', 'DEV', 'S1', 'v=0\r\n'), 'kovra-answer\nMAC\nDEV\nS1\nv=0\r\n'],
    [allowText('', ''), 'kovra-allow\n\n'],
    [authText('viewer', 'a\nb', 'c'), 'kovra-auth\nviewer\na\nb\nc'],
  ];
  for (const [built, expected] of cases) assert.equal(built, expected);
});

test('verify accepts the published vector and one the agent made', async () => {
  assert.equal(await verify(rfcKey, 'sample', rfcSample), true);
  assert.equal(await verify(rfcKey, agentAnswer, agentAnswerSig), true);
  assert.equal(await verify(rfcKey, agentAnswer + ' ', agentAnswerSig), false);
  assert.equal(await verify(rfcKey, 'Sample', rfcSample), false);
});

test('verify refuses malformed keys and signatures instead of throwing', async () => {
  const raw = Buffer.from(rfcSample, 'base64url');
  const der = Buffer.concat([Buffer.from([0x30, 0x46, 0x02, 0x21, 0x00]), raw.subarray(0, 32), Buffer.from([0x02, 0x21, 0x00]), raw.subarray(32)]);
  const compressed = Buffer.from(rfcPoint.subarray(0, 33)); compressed[0] = 0x03;
  const offCurve = Buffer.from(rfcPoint); offCurve[64]! ^= 1;
  const b64 = (b: Buffer) => b.toString('base64url');
  const cases: Array<[string, string, string]> = [
    ['63-byte signature', rfcKey, b64(raw.subarray(1))],
    ['65-byte signature', rfcKey, b64(Buffer.concat([Buffer.from([0]), raw]))],
    ['DER signature', rfcKey, b64(der)],
    ['zero signature', rfcKey, b64(Buffer.alloc(64))],
    ['padded signature', rfcKey, rfcSample + '='],
    ['empty signature', rfcKey, ''],
    ['compressed key', b64(compressed), rfcSample],
    ['key off the curve', b64(offCurve), rfcSample],
    ['key with an extra character', rfcKey + 'A', rfcSample],
    ['empty key', '', rfcSample],
  ];
  for (const [name, key, sig] of cases) assert.equal(await verify(key, 'sample', sig), false, name);
});

test('signatures made here verify with an independent implementation, and the other way round', async () => {
  const phone = await createKeyPair();
  const key = await exportPublicKey(phone.publicKey);
  assert.equal(key.length, 87);
  const text = offerText('MAC', 'DEV', 'S', 'v=0\r\na=ğüşıöç\r\n');
  const sig = await sign(phone.privateKey, text);
  assert.equal(sig.length, 86);
  const jwkKey = createPublicKey({
    format: 'jwk',
    key: { kty: 'EC', crv: 'P-256', x: Buffer.from(key, 'base64url').subarray(1, 33).toString('base64url'), y: Buffer.from(key, 'base64url').subarray(33).toString('base64url') },
  });
  const options = { key: jwkKey, dsaEncoding: 'ieee-p1363' as const };
  assert.equal(nodeVerify('sha256', Buffer.from(text), options, Buffer.from(sig, 'base64url')), true);
  assert.equal(nodeVerify('sha256', Buffer.from(text + 'x'), options, Buffer.from(sig, 'base64url')), false);

  const computer = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const computerKey = computer.publicKey.export({ format: 'der', type: 'spki' }).subarray(-65).toString('base64url');
  const computerSig = nodeSign('sha256', Buffer.from(text), { key: computer.privateKey, dsaEncoding: 'ieee-p1363' }).toString('base64url');
  assert.equal(await verify(computerKey, text, computerSig), true);
  assert.equal(await verify(computerKey, text, sig), false);
});

test('the private key cannot be exported', async () => {
  const phone = await createKeyPair();
  assert.equal(phone.privateKey.extractable, false);
  await assert.rejects(crypto.subtle.exportKey('pkcs8', phone.privateKey));
});

test('the pairing proof is HMAC-SHA256 of the pair text keyed with the 32 secret bytes', async () => {
  const secret = Uint8Array.from({ length: 32 }, (_, i) => i);
  const macId = 'sYuGzhOJ5G3oeqSlExzoPBFg-jPAh6sVuGNXTTHY_zw';
  const expected = createHmac('sha256', secret).update(`kovra-pair\n${macId}\n${rfcKey}\nAyşe'nin iPhone'u`, 'utf8').digest('base64url');
  assert.equal(await pairProof(secret, macId, rfcKey, "Ayşe'nin iPhone'u"), expected);
  assert.notEqual(await pairProof(secret, macId, rfcKey, "Ayşe'nin iPhone'u "), expected);
});
