// Placeholder until the app shell lands.
export function startApp(root: HTMLElement): void {
  root.textContent = 'Kovra';
}
