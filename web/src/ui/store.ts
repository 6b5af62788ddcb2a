// This phone's key pair, its name and the paired computers, kept in IndexedDB. The private key
// is a non-extractable CryptoKey: the browser can sign with it but never hands its bytes out.
import { createKeyPair, exportPublicKey, idOfKey, type CryptoKeyHandle } from '../core/identity';

export interface PhoneIdentity {
  privateKey: CryptoKeyHandle;
  publicKey: string;  // 87 characters
  deviceId: string;
}

export interface PairedComputer {
  mac: string;
  key: string;
  name: string;
}

const stores = { identity: 'identity', computers: 'computers', settings: 'settings' } as const;

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error ?? new Error('IndexedDB request failed'));
  });
}

export class Store {
  private constructor(private readonly db: IDBDatabase) {}

  static async open(): Promise<Store> {
    const open = indexedDB.open('kovra', 1);
    open.onupgradeneeded = () => {
      const db = open.result;
      db.createObjectStore(stores.identity);
      db.createObjectStore(stores.computers, { keyPath: 'mac' });
      db.createObjectStore(stores.settings);
    };
    return new Store(await request(open));
  }

  private store(name: string, mode: IDBTransactionMode = 'readonly'): IDBObjectStore {
    return this.db.transaction(name, mode).objectStore(name);
  }

  // The key pair, made on first use.
  async identity(): Promise<PhoneIdentity> {
    const kept = await request(this.store(stores.identity).get('phone')) as PhoneIdentity | undefined;
    if (kept?.privateKey && kept.publicKey && kept.deviceId) return kept;
    const pair = await createKeyPair();
    const publicKey = await exportPublicKey(pair.publicKey);
    const identity: PhoneIdentity = { privateKey: pair.privateKey, publicKey, deviceId: (await idOfKey(publicKey))! };
    await request(this.store(stores.identity, 'readwrite').put(identity, 'phone'));
    // Ask the browser not to evict the key with other site data (Safari otherwise may).
    void navigator.storage?.persist?.().catch(() => false);
    return identity;
  }

  async computers(): Promise<PairedComputer[]> {
    const all = await request(this.store(stores.computers).getAll()) as PairedComputer[];
    return all.sort((a, b) => a.name.localeCompare(b.name));
  }

  async saveComputer(computer: PairedComputer): Promise<void> {
    await request(this.store(stores.computers, 'readwrite').put(computer));
  }

  async removeComputer(mac: string): Promise<void> {
    await request(this.store(stores.computers, 'readwrite').delete(mac));
  }

  async setting(name: string): Promise<string | undefined> {
    return await request(this.store(stores.settings).get(name)) as string | undefined;
  }

  async setSetting(name: string, value: string): Promise<void> {
    await request(this.store(stores.settings, 'readwrite').put(value, name));
  }
}
