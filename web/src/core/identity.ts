// Keys, ids, the signed texts and their signatures: what both ends must agree on byte for byte.
import { decodeBase64url, encodeBase64url } from './base64url';

// WebCrypto's key type under both the browser's and node's typings.
export type CryptoKeyHandle = Parameters<typeof crypto.subtle.sign>[1];

const ecdsa = { name: 'ECDSA', namedCurve: 'P-256' } as const;
const ecdsaSha256 = { name: 'ECDSA', hash: 'SHA-256' } as const;
const utf8 = new TextEncoder();

function bytesOf(text: string): Uint8Array<ArrayBuffer> {
  return utf8.encode(text) as Uint8Array<ArrayBuffer>;
}

// The only key form on the wire: 0x04, X, Y.
export function isRawPublicKey(bytes: Uint8Array | undefined): bytes is Uint8Array {
  return bytes !== undefined && bytes.length === 65 && bytes[0] === 0x04;
}

// Mac ID or device id: SHA-256 of the 65 key bytes. Nothing for any other key form.
export async function idOfKey(key: string | Uint8Array): Promise<string | undefined> {
  const bytes = typeof key === 'string' ? decodeBase64url(key) : key;
  if (!isRawPublicKey(bytes)) return undefined;
  return encodeBase64url(new Uint8Array(await crypto.subtle.digest('SHA-256', new Uint8Array(bytes))));
}

function labelled(purpose: string, ...fields: string[]): string {
  return [`kovra-${purpose}`, ...fields].join('\n');
}

export const authText = (role: 'agent' | 'viewer', id: string, nonce: string) => labelled('auth', role, id, nonce);
export const allowText = (macId: string, phoneKey: string) => labelled('allow', macId, phoneKey);
export const pairText = (macId: string, phoneKey: string, phoneName: string) =>
  labelled('pair', macId, phoneKey, phoneName);
export const offerText = (macId: string, deviceId: string, session: string, sdp: string) =>
  labelled('offer', macId, deviceId, session, sdp);
export const answerText = (macId: string, deviceId: string, session: string, sdp: string) =>
  labelled('answer', macId, deviceId, session, sdp);

// The phone's own pair: the private half can sign but never leave the browser.
export async function createKeyPair(): Promise<{ privateKey: CryptoKeyHandle; publicKey: CryptoKeyHandle }> {
  const pair = await crypto.subtle.generateKey(ecdsa, false, ['sign', 'verify']);
  return pair as { privateKey: CryptoKeyHandle; publicKey: CryptoKeyHandle };
}

export async function exportPublicKey(publicKey: CryptoKeyHandle): Promise<string> {
  return encodeBase64url(new Uint8Array(await crypto.subtle.exportKey('raw', publicKey)));
}

// WebCrypto already writes ECDSA signatures as raw r‖s, the wire form.
export async function sign(privateKey: CryptoKeyHandle, text: string): Promise<string> {
  return encodeBase64url(new Uint8Array(await crypto.subtle.sign(ecdsaSha256, privateKey, bytesOf(text))));
}

export async function verify(key: string, text: string, signature: string): Promise<boolean> {
  const keyBytes = decodeBase64url(key);
  const signatureBytes = decodeBase64url(signature);
  if (!isRawPublicKey(keyBytes) || signatureBytes?.length !== 64) return false;
  try {
    const publicKey = await crypto.subtle.importKey('raw', new Uint8Array(keyBytes), ecdsa, false, ['verify']);
    return await crypto.subtle.verify(ecdsaSha256, publicKey, new Uint8Array(signatureBytes), bytesOf(text));
  } catch {
    return false;  // not a point on the curve
  }
}

// HMAC-SHA256 of the pair text, keyed with the link's one-time secret.
export async function pairProof(secret: Uint8Array, macId: string, phoneKey: string, phoneName: string): Promise<string> {
  const key = await crypto.subtle.importKey('raw', new Uint8Array(secret), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return encodeBase64url(new Uint8Array(await crypto.subtle.sign('HMAC', key, bytesOf(pairText(macId, phoneKey, phoneName)))));
}

export function randomId(bytes = 16): string {
  return encodeBase64url(crypto.getRandomValues(new Uint8Array(bytes)));
}
