import type { InputLayer, InputSurface } from './surface';

// Placeholder until the input layer lands: it sends nothing.
export function attachInput(_surface: InputSurface): InputLayer {
  return { detach() {} };
}
