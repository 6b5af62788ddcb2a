// The app shell: the list of paired computers, pairing, and the session screen.
import { parsePairingLink, unwrapPairFragment } from '../core/pairingLink';
import type { SignalingEvent } from '../core/signaling';
import { h, setState } from './dom';
import { defaultPhoneName, detectFeatures, pairingBlocker, sessionBlocker, type Features } from './features';
import { startScan, ScanError, type Scan } from './scanner';
import { ServerLink } from './serverLink';
import { SessionScreen } from './session';
import { Store, type PairedComputer, type PhoneIdentity } from './store';

class App {
  private store: Store | undefined;
  private identity: PhoneIdentity | undefined;
  private phoneName = defaultPhoneName();
  private pairing: ServerLink | undefined;
  private scan: Scan | undefined;
  private readonly features: Features = detectFeatures();

  private readonly home: HTMLElement;
  private readonly notice = h('div', { id: 'notice', class: 'notice', role: 'alert', hidden: true });
  private readonly computers = h('ul', { id: 'computers', class: 'computers' });
  private readonly empty = h('p', { class: 'muted empty' }, 'No computers yet. Add one below: on the computer, open pairing in Kovra\'s menu and scan the code it shows.');
  private readonly pairLink = h('input', {
    id: 'pair-link', type: 'text', inputmode: 'url', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false',
    placeholder: 'kovra://pair?…', 'aria-label': 'Pairing link',
  });
  private readonly pairSubmit = h('button', { id: 'pair-submit', type: 'submit', class: 'primary' }, 'Pair');
  private readonly scanButton = h('button', { id: 'scan-qr', type: 'button', class: 'primary wide' }, 'Scan QR code');
  private readonly pairStatus = h('p', { id: 'pair-status', role: 'status', 'aria-live': 'polite', hidden: true });
  private readonly pairCancel = h('button', { id: 'pair-cancel', type: 'button', class: 'quiet', hidden: true }, 'Cancel pairing');
  private readonly scanner = h('div', { class: 'scanner', hidden: true });
  private readonly scanVideo = h('video', { playsinline: true, muted: true, autoplay: true });
  private readonly phoneNameInput = h('input', {
    id: 'phone-name', type: 'text', maxlength: '60', autocomplete: 'off', 'aria-label': 'This phone\'s name',
  });

  constructor(private readonly root: HTMLElement) {
    const cancelScan = h('button', { type: 'button', class: 'quiet' }, 'Cancel');
    cancelScan.addEventListener('click', () => this.stopScan());
    this.scanner.append(this.scanVideo, h('p', { class: 'muted' }, 'Point the camera at the code on the computer\'s screen.'), cancelScan);
    const form = h('form', { class: 'paste' }, this.pairLink, this.pairSubmit);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      void this.pair(this.pairLink.value);
    });
    this.scanButton.addEventListener('click', () => void this.startScan());
    this.pairCancel.addEventListener('click', () => this.cancelPairing());
    this.phoneNameInput.addEventListener('change', () => void this.saveName());

    this.home = h('main', { class: 'home' },
      h('header', { class: 'brand' }, h('img', { src: 'icon.svg', alt: '', width: '36', height: '36' }), h('h1', {}, 'Kovra')),
      this.notice,
      h('section', { class: 'card' }, h('h2', {}, 'Your computers'), this.computers, this.empty),
      h('section', { class: 'card' },
        h('h2', {}, 'Add a computer'),
        h('p', { class: 'muted' }, 'On the computer, open pairing in Kovra\'s menu. Then scan its code or paste its link here.'),
        this.scanButton, this.scanner,
        h('p', { class: 'or muted' }, 'or paste the pairing link'),
        form,
        this.pairStatus,
        this.pairCancel),
      h('section', { class: 'card' },
        h('label', { for: 'phone-name' }, h('h2', {}, 'This phone\'s name')),
        this.phoneNameInput,
        h('p', { class: 'muted small' }, 'Computers show this name when you pair and connect.')));
    this.root.append(this.home);
  }

  async start(): Promise<void> {
    const blocker = pairingBlocker(this.features);
    const problems = [this.features.crypto, this.features.storage, this.features.websocket, this.features.webrtc].filter(Boolean) as string[];
    if (problems.length) this.showNotice(problems);
    this.phoneNameInput.value = this.phoneName;
    const fromAddress = this.takePairFromAddress();
    // A link opened while the page is already open only changes the fragment.
    window.addEventListener('hashchange', () => {
      const link = this.takePairFromAddress();
      if (link !== undefined) void this.pair(link);
    });
    if (blocker) {
      this.setPairingEnabled(false);
      if (fromAddress !== undefined) this.pairState('failed', blocker);
      this.renderComputers([]);
      return;
    }
    try {
      this.store = await Store.open();
      this.identity = await this.store.identity();
      this.phoneName = (await this.store.setting('phone-name')) || this.phoneName;
      this.phoneNameInput.value = this.phoneName;
      await this.refresh();
    } catch (error) {
      console.error('storage', error);
      this.showNotice(['This browser would not store this phone\'s key. Private browsing may block it: open the page in a normal tab.']);
      this.setPairingEnabled(false);
      return;
    }
    if (fromAddress !== undefined) void this.pair(fromAddress);
  }

  // A pairing link handed over in the address, taken out of the address bar once read.
  private takePairFromAddress(): string | undefined {
    if (!location.hash.startsWith('#pair=')) return undefined;
    const link = unwrapPairFragment(location.hash) ?? '';
    history.replaceState(null, '', location.pathname + location.search);
    return link;
  }

  private showNotice(lines: string[]): void {
    this.notice.replaceChildren(...lines.map((line) => h('p', {}, line)));
    this.notice.hidden = false;
  }

  private setPairingEnabled(enabled: boolean): void {
    for (const control of [this.pairLink, this.pairSubmit, this.scanButton]) control.disabled = !enabled;
  }

  private async saveName(): Promise<void> {
    const name = this.phoneNameInput.value.replace(/\s+/g, ' ').trim();
    this.phoneName = name || defaultPhoneName();
    this.phoneNameInput.value = this.phoneName;
    await this.store?.setSetting('phone-name', this.phoneName);
  }

  private async refresh(): Promise<void> {
    this.renderComputers(this.store ? await this.store.computers() : []);
  }

  private renderComputers(list: PairedComputer[]): void {
    this.empty.hidden = list.length > 0;
    this.computers.replaceChildren(...list.map((computer) => {
      const connect = h('button', { type: 'button', class: 'connect primary' }, 'Connect');
      const remove = h('button', { type: 'button', class: 'remove quiet', 'aria-label': `Remove ${computer.name}` }, 'Remove');
      connect.addEventListener('click', () => this.connect(computer));
      remove.addEventListener('click', () => void this.remove(computer));
      return h('li', { 'data-mac': computer.mac },
        h('div', { class: 'computer' },
          h('span', { class: 'computer-name' }, computer.name || 'Computer'),
          h('span', { class: 'computer-id muted' }, `ID ${computer.mac.slice(0, 8)}`)),
        remove, connect);
    }));
  }

  private async remove(computer: PairedComputer): Promise<void> {
    await this.store?.removeComputer(computer.mac);
    await this.refresh();
  }

  private connect(computer: PairedComputer): void {
    const blocker = sessionBlocker(this.features);
    if (blocker || !this.identity) {
      this.showNotice([blocker ?? 'This phone has no key yet. Reload the page.']);
      return;
    }
    this.stopScan();
    const screen = new SessionScreen(this.identity, computer, () => {
      screen.element.remove();
      this.home.hidden = false;
      void this.refresh();
    });
    this.home.hidden = true;
    this.root.append(screen.element);
  }

  private pairState(state: 'working' | 'confirm' | 'paired' | 'failed', text: string): void {
    this.pairStatus.hidden = false;
    setState(this.pairStatus, state, text);
    this.pairCancel.hidden = state !== 'working' && state !== 'confirm';
  }

  private cancelPairing(): void {
    const server = this.pairing;
    this.pairing = undefined;
    void server?.close();
    this.pairStatus.hidden = true;
    this.pairCancel.hidden = true;
  }

  private async pair(text: string): Promise<void> {
    this.stopScan();
    const blocker = pairingBlocker(this.features);
    if (blocker) return this.pairState('failed', blocker);
    const parsed = parsePairingLink(text);
    if (!parsed.ok) return this.pairState('failed', parsed.error);
    if (!this.identity || !this.store) return this.pairState('failed', 'This phone has no key yet. Reload the page and try again.');
    await this.pairing?.close();
    const link = parsed.link;
    const computer = link.name || 'the computer';
    this.pairState('working', `Contacting ${computer}…`);
    const store = this.store;
    const server = new ServerLink(this.identity, (event: SignalingEvent) => {
      if (this.pairing !== server) return;
      switch (event.type) {
        case 'pair-waiting':
          this.pairState('confirm', `Confirm on ${computer}: allow “${this.phoneName}” when it asks.`);
          break;
        case 'paired':
          void store.saveComputer({ mac: event.mac, key: event.key, name: event.name }).then(async () => {
            this.pairState('paired', `Paired with ${event.name || computer}. Tap Connect to see its screen.`);
            this.pairLink.value = '';
            await this.refresh();
          }, () => this.pairState('failed', 'Paired, but this browser would not store the computer. Try again in a normal tab.'));
          this.finishPairing(server);
          break;
        case 'pair-failed':
          this.pairState('failed', event.message);
          this.finishPairing(server);
          break;
        default:
          break;
      }
    });
    this.pairing = server;
    void server.signaling.pair(link, this.phoneName);
    server.connect();
  }

  private finishPairing(server: ServerLink): void {
    if (this.pairing === server) this.pairing = undefined;
    void server.close();
  }

  private async startScan(): Promise<void> {
    if (this.scan) return;
    this.scanner.hidden = false;
    this.scanButton.hidden = true;
    try {
      this.scan = await startScan(this.scanVideo, (text) => {
        if (parsePairingLink(text).ok) {
          void this.pair(text);
        } else {
          this.pairState('failed', 'That QR code is not a Kovra pairing code. Scan the code that Kovra shows on the computer.');
        }
      });
      if (this.scanner.hidden) this.stopScan();  // cancelled while the camera started
    } catch (error) {
      this.stopScan();
      this.pairState('failed', error instanceof ScanError ? error.message : 'The camera could not be started. Paste the pairing link instead.');
    }
  }

  private stopScan(): void {
    this.scan?.stop();
    this.scan = undefined;
    this.scanner.hidden = true;
    this.scanButton.hidden = false;
  }
}

export function startApp(root: HTMLElement): void {
  void new App(root).start();
}
