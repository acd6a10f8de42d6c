// JSON with the shim's unsigned 64-bit members read exactly. JSON.parse turns every number into
// a double, which rounds wirePin and realTsgoHash (usually above 2^53); Node 20's reviver cannot
// see the source text, so those members' digits are quoted before parsing and become BigInts.
// A member name cannot occur unescaped inside a string value (its closing quote would need a
// backslash), so the pattern only ever matches the members themselves.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

const kMaxUint64 = (1n << 64n) - 1n;

export function parseWithExactIntegers(text: string, members: readonly string[]): unknown {
  if (members.length === 0) {
    return JSON.parse(text);
  }
  // Quoted digits are marked with U+0001, which a JSON text can only spell as an escape: a text
  // that already holds one is not one of the shim's records, and marking it could confuse a
  // string for a number.
  if (text.includes("\\u0001")) {
    throw new SyntaxError("unexpected \\u0001 in a record of the shim");
  }
  const names = members.map((m) => m.replace(/[^A-Za-z0-9]/g, "")).join("|");
  const quoted = text.replace(
    new RegExp(`"(${names})"(\\s*):(\\s*)(\\d+)`, "g"),
    '"$1"$2:$3"\\u0001$4"',
  );
  return JSON.parse(quoted, (key, value: unknown) => {
    if (members.includes(key) && typeof value === "string" && value.startsWith("\u0001")) {
      return BigInt(value.slice(1));
    }
    return value;
  });
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function isUint64(value: unknown): value is bigint {
  return typeof value === "bigint" && value >= 0n && value <= kMaxUint64;
}

/** An unsigned integer that a double holds exactly. */
export function isSafeUnsigned(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

/** JSON text of a value that may hold BigInts (written as plain digits). */
export function stringify(value: unknown): string {
  const marked = JSON.stringify(value, (_key, v: unknown) => (typeof v === "bigint" ? `#big#${v}` : v));
  return marked === undefined ? "null" : marked.replace(/"#big#(\d+)"/g, "$1");
}
