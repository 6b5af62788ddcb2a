// Delays between attempts to join again: 1 s doubling up to 30 s, each spread by jitter so
// that many phones cut off together do not come back in step.
export interface BackoffOptions {
  initialMs?: number;
  maxMs?: number;
  // Fraction of each delay that jitter may add or take away.
  spread?: number;
  // A number in [0, 1); Math.random in the app, fixed in tests.
  random: () => number;
}

export class Backoff {
  private attempts = 0;
  private readonly initialMs: number;
  private readonly maxMs: number;
  private readonly spread: number;
  private readonly random: () => number;

  constructor(options: BackoffOptions) {
    this.initialMs = options.initialMs ?? 1000;
    this.maxMs = options.maxMs ?? 30000;
    this.spread = options.spread ?? 0.2;
    this.random = options.random;
  }

  // The delay before the next attempt; each call counts one more failure.
  next(): number {
    const base = Math.min(this.maxMs, this.initialMs * 2 ** Math.min(this.attempts, 30));
    this.attempts++;
    const factor = 1 - this.spread + 2 * this.spread * this.random();
    return Math.round(Math.min(this.maxMs, base * factor));
  }

  // After a success the next failure starts from the first delay again.
  reset(): void {
    this.attempts = 0;
  }

  get failures(): number {
    return this.attempts;
  }
}
