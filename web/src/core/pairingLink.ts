// The pairing link the computer shows as a QR code, pasted as text or opened as
// https://SERVER/#pair=<the link, percent-encoded>.
import { decodeBase64url } from './base64url';
import { isRawPublicKey } from './identity';

export interface PairingLink {
  key: string;          // the computer's public key, 87 characters
  secret: Uint8Array;   // the one-time pairing secret, 32 bytes
  name: string;         // the computer's name; may be empty
  host: string;         // the rendezvous server's host name
}

export type PairingLinkResult = { ok: true; link: PairingLink } | { ok: false; error: string };

const damaged = 'This pairing link is damaged. Copy it again in full from the computer.';
const missing = (what: string) => `This pairing link has no valid ${what}. Copy it again in full from the computer.`;

function decode(text: string): string | undefined {
  try {
    return decodeURIComponent(text);
  } catch {
    return undefined;
  }
}

// The link inside an address whose fragment carries it (#pair=…), or the text itself.
export function unwrapPairFragment(text: string): string | undefined {
  const hash = text.indexOf('#');
  if (hash < 0) return undefined;
  for (const item of text.slice(hash + 1).split('&')) {
    if (item.startsWith('pair=')) return decode(item.slice(5));
  }
  return undefined;
}

export function parsePairingLink(input: string): PairingLinkResult {
  let text = input.trim();
  if (text === '') return { ok: false, error: 'Paste the pairing link that the computer shows.' };
  if (/^https?:\/\//i.test(text) || text.startsWith('#')) {
    const inner = unwrapPairFragment(text);
    if (inner === undefined) return { ok: false, error: 'This address holds no Kovra pairing link (#pair=…).' };
    text = inner.trim();
  }
  const prefix = 'kovra://pair?';
  if (text.slice(0, prefix.length).toLowerCase() !== prefix)
    return { ok: false, error: 'This is not a Kovra pairing link. It starts with kovra://pair?' };

  const items = new Map<string, string>();
  for (const item of text.slice(prefix.length).split('&')) {
    const equals = item.indexOf('=');
    if (equals < 0) continue;
    const name = decode(item.slice(0, equals));
    const value = decode(item.slice(equals + 1));
    if (name === undefined || value === undefined) return { ok: false, error: damaged };
    if (!items.has(name)) items.set(name, value);  // the first of repeated items counts
  }

  const version = items.get('v');
  if (version === undefined) return { ok: false, error: missing('version (v)') };
  if (version !== '1')
    return { ok: false, error: 'This pairing link is of a newer kind than this page understands. Reload the page and try again.' };
  const key = items.get('k') ?? '';
  if (key.length !== 87 || !isRawPublicKey(decodeBase64url(key))) return { ok: false, error: missing('computer key (k)') };
  const secretText = items.get('s') ?? '';
  const secret = secretText.length === 43 ? decodeBase64url(secretText) : undefined;
  if (secret?.length !== 32) return { ok: false, error: missing('pairing secret (s)') };
  const host = items.get('h') ?? '';
  if (host === '') return { ok: false, error: missing('server name (h)') };
  return { ok: true, link: { key, secret, name: items.get('n') ?? '', host } };
}
