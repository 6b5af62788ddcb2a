import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parsePairingLink } from '../src/core/pairingLink';

const key = Buffer.concat([Buffer.from([4]), Buffer.alloc(64, 7)]).toString('base64url');
const secret = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const secretBytes = Uint8Array.from({ length: 32 }, (_, i) => i);
// As the agent writes it.
const link = `kovra://pair?v=1&k=${key}&s=${secret}&n=G%C3%BCl%C5%9Fen%27in%20Mac%27i%20%26%20%C4%B0%C5%9F&h=rendezvous.example`;
const expected = { key, secret: secretBytes, name: "Gülşen'in Mac'i & İş", host: 'rendezvous.example' };

test('pairing links are read in any order, wrapped or not, ignoring unknown items', () => {
  const cases: Array<[string, string, Partial<typeof expected>?]> = [
    ['as the agent writes it', link],
    ['with white space around it', `  ${link}\n`],
    ['items in another order', `kovra://pair?h=rendezvous.example&n=G%C3%BCl%C5%9Fen%27in%20Mac%27i%20%26%20%C4%B0%C5%9F&s=${secret}&k=${key}&v=1`],
    ['unknown items and a valueless one', `${link}&x=9&flag`],
    ['scheme in capitals', link.replace('kovra://pair', 'KOVRA://pair')],
    ['a plus stays a plus', link.replace(/&n=[^&]*/, '&n=a+b%2Bc'), { name: 'a+b+c' }],
    ['no name', link.replace(/&n=[^&]*/, ''), { name: '' }],
    ['a repeated item: the first counts', `${link}&h=evil.example`],
    ['inside a page address', `https://rendezvous.example/#pair=${encodeURIComponent(link)}`],
    ['inside a plain http address with a port', `http://127.0.0.1:8080/#pair=${encodeURIComponent(link)}`],
    ['the fragment alone', `#pair=${encodeURIComponent(link)}`],
  ];
  for (const [name, text, changes] of cases) {
    const result = parsePairingLink(text);
    assert.deepEqual(result, { ok: true, link: { ...expected, ...changes } }, name);
  }
});

test('broken pairing links give a message that says what is wrong', () => {
  const cases: Array<[string, string, RegExp]> = [
    ['empty', '  ', /Paste the pairing link/],
    ['another scheme', link.replace('kovra://', 'https://'), /holds no Kovra pairing link/],
    ['another host', link.replace('pair?', 'join?'), /not a Kovra pairing link/],
    ['plain text', 'hello', /not a Kovra pairing link/],
    ['address without the link', 'https://rendezvous.example/#other=1', /holds no Kovra pairing link/],
    ['no version', link.replace('v=1&', ''), /version \(v\)/],
    ['version 2', link.replace('v=1', 'v=2'), /newer kind/],
    ['key too short', link.replace(`k=${key}`, `k=${key.slice(1)}`), /computer key \(k\)/],
    ['compressed key', link.replace(`k=${key}`, `k=${Buffer.concat([Buffer.from([2]), Buffer.alloc(64, 7)]).toString('base64url')}`), /computer key \(k\)/],
    ['key in standard Base64', link.replace(`k=${key}`, `k=${key.slice(0, -1)}+`), /computer key \(k\)/],
    ['no key', link.replace(`k=${key}&`, ''), /computer key \(k\)/],
    ['secret too short', link.replace(`s=${secret}`, `s=${secret.slice(0, 42)}`), /pairing secret \(s\)/],
    ['secret with padding', link.replace(`s=${secret}`, `s=${secret}=`), /pairing secret \(s\)/],
    ['no server', link.replace('&h=rendezvous.example', ''), /server name \(h\)/],
    ['empty server', link.replace('h=rendezvous.example', 'h='), /server name \(h\)/],
    ['bad percent escape', link.replace('%C3%BC', '%C3%'), /damaged/],
    ['escape of no UTF-8', link.replace('%C3%BC', '%FF'), /damaged/],
    ['bad escape in the wrapper', `https://x/#pair=${encodeURIComponent(link)}%E2`, /holds no Kovra pairing link/],
  ];
  for (const [name, text, message] of cases) {
    const result = parsePairingLink(text);
    assert.equal(result.ok, false, name);
    if (!result.ok) assert.match(result.error, message, name);
  }
});
