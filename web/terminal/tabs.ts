// The tab row's rules, apart from the components.

/** The ids left after closing `id`, and the one to show: unchanged, or the last remaining when `id` was shown. */
export function closeTab(terminals: readonly string[], shown: string | undefined, id: string) {
  const rest = terminals.filter((entry) => entry !== id);
  return { terminals: rest, terminalId: shown === id ? rest[rest.length - 1] : shown };
}
