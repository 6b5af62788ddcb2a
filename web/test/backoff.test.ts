import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Backoff } from '../src/core/backoff';

test('delays double from 1 s up to 30 s, each spread by the injected jitter, and start over after reset', () => {
  const cases: Array<[string, number, number[]]> = [
    ['no jitter (middle of the range)', 0.5, [1000, 2000, 4000, 8000, 16000, 30000, 30000]],
    ['lowest jitter', 0, [800, 1600, 3200, 6400, 12800, 24000, 24000]],
    ['highest jitter never passes the cap', 0.999999, [1200, 2400, 4800, 9600, 19200, 30000, 30000]],
  ];
  for (const [name, random, delays] of cases) {
    const backoff = new Backoff({ random: () => random });
    assert.deepEqual(delays.map(() => backoff.next()), delays, name);
    assert.equal(backoff.failures, delays.length, name);
    backoff.reset();
    assert.equal(backoff.next(), delays[0], `${name}, after reset`);
  }
});

test('many failures keep the delay at the cap', () => {
  const backoff = new Backoff({ random: () => 0.5, initialMs: 500, maxMs: 4000 });
  const delays = Array.from({ length: 2000 }, () => backoff.next());
  assert.deepEqual(delays.slice(0, 5), [500, 1000, 2000, 4000, 4000]);
  assert.equal(delays.at(-1), 4000);
});
