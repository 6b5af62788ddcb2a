import { defaultDeviceName } from '../core/deviceName';

// What this browser lacks, in words a person can act on. The app still opens without these;
// only what needs them is refused, with its message.
export interface Features {
  // Signing and the key store: without them there is no pairing and no session.
  crypto?: string;
  storage?: string;
  webrtc?: string;
  websocket?: string;
}

export function detectFeatures(): Features {
  const missing: Features = {};
  if (!window.isSecureContext || !globalThis.crypto?.subtle)
    missing.crypto = 'Open this page over https (or on localhost): browsers allow keys only on secure pages.';
  if (!('indexedDB' in window) || !window.indexedDB)
    missing.storage = 'This browser cannot store this phone\'s key (no IndexedDB). Private browsing may block it: open the page in a normal tab.';
  if (typeof RTCPeerConnection !== 'function')
    missing.webrtc = 'This browser cannot show the computer\'s screen (no WebRTC). Use a current Chrome, Safari or Firefox.';
  if (typeof WebSocket !== 'function')
    missing.websocket = 'This browser cannot reach the server (no WebSocket).';
  return missing;
}

// Why pairing cannot start here, if it cannot.
export function pairingBlocker(features: Features): string | undefined {
  return features.crypto ?? features.storage ?? features.websocket;
}

export function sessionBlocker(features: Features): string | undefined {
  return pairingBlocker(features) ?? features.webrtc;
}

// A default name for this phone as computers show it.
export function defaultPhoneName(): string {
  return defaultDeviceName(navigator.userAgent, navigator.maxTouchPoints);
}
