// Tests of values read from outside (a provider's stream, a model's tool
// arguments, a stored record), before their members are read.

/** A JSON object: not null, not an array. */
export function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}
