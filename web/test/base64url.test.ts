import { test } from 'node:test';
import assert from 'node:assert/strict';
import { decodeBase64url, encodeBase64url } from '../src/core/base64url';

test('base64url round-trips every length and matches the standard alphabet with - and _', () => {
  for (let n = 0; n < 70; n++) {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37 + n * 11) & 0xff);
    const text = encodeBase64url(bytes);
    assert.equal(text, Buffer.from(bytes).toString('base64url'));
    assert.deepEqual(decodeBase64url(text), bytes);
  }
});

test('base64url refuses padding, white space, foreign characters and impossible lengths', () => {
  for (const bad of ['AA==', 'A A', 'AB+/', 'A', 'AAAAA', 'AB']) assert.equal(decodeBase64url(bad), undefined, bad);
  assert.deepEqual(decodeBase64url('AA'), new Uint8Array([0]));
});
