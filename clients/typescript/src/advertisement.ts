// The record a shim writes into its control folder, read without trusting any of it.
import { RelayError } from "./errors";
import { isObject, isSafeUnsigned, isUint64, parseWithExactIntegers } from "./json";
import { readTrustedFile } from "./trust";

export const kAdvertisementPrefix = "kestal-relay-shim-";
export const kAdvertisementSuffix = ".json";
export const kAdvertisementVersion = 1;
/** The control protocol this library speaks; hello requires it. */
export const kProtocolVersion = 2;

export interface Advertisement {
  /** The advertisement file itself. */
  path: string;
  advertisementVersion: number;
  protocol: number;
  endpoint: string;
  nonce: string;
  pid: number;
  /** As configured, not sanitised. */
  sessionKey: string;
  realTsgo: string;
  /** FNV-1a 64 of the realTsgo text, exact. */
  realTsgoHash: bigint;
  /** Fingerprint of tsgo's API wire schema the shim was built against, exact. */
  wirePin: bigint;
  /** The shim's start time in microseconds since the epoch (below 2^53, so a number). */
  editorSessionGeneration: number;
}

export function isAdvertisementName(name: string): boolean {
  return (
    name.length > kAdvertisementPrefix.length + kAdvertisementSuffix.length &&
    name.startsWith(kAdvertisementPrefix) &&
    name.endsWith(kAdvertisementSuffix)
  );
}

function malformed(file: string, why: string): RelayError {
  return new RelayError("badReply", `${file}: ${why}`);
}

export function parseAdvertisement(file: string, text: string): Advertisement {
  let record: unknown;
  try {
    record = parseWithExactIntegers(text, ["realTsgoHash", "wirePin"]);
  } catch {
    throw malformed(file, "not JSON");
  }
  if (!isObject(record)) {
    throw malformed(file, "not a JSON object");
  }
  const r = record;
  const strings = ["endpoint", "nonce", "sessionKey", "realTsgo"] as const;
  const small = ["advertisementVersion", "protocol", "pid", "editorSessionGeneration"] as const;
  if (
    strings.some((k) => typeof r[k] !== "string") ||
    small.some((k) => !isSafeUnsigned(r[k])) ||
    !isUint64(r["realTsgoHash"]) ||
    !isUint64(r["wirePin"])
  ) {
    throw malformed(file, "a member is missing or has the wrong type");
  }
  const ad: Advertisement = {
    path: file,
    advertisementVersion: r["advertisementVersion"] as number,
    protocol: r["protocol"] as number,
    endpoint: r["endpoint"] as string,
    nonce: r["nonce"] as string,
    pid: r["pid"] as number,
    sessionKey: r["sessionKey"] as string,
    realTsgo: r["realTsgo"] as string,
    realTsgoHash: r["realTsgoHash"] as bigint,
    wirePin: r["wirePin"] as bigint,
    editorSessionGeneration: r["editorSessionGeneration"] as number,
  };
  if (ad.advertisementVersion !== kAdvertisementVersion) {
    throw malformed(file, `advertisementVersion ${ad.advertisementVersion} is not ${kAdvertisementVersion}`);
  }
  if (!/^[0-9a-f]{64}$/.test(ad.nonce)) {
    throw malformed(file, "the nonce is not 64 lowercase hex digits");
  }
  if (ad.pid === 0 || ad.pid > 0x7fffffff) {
    throw malformed(file, "pid out of range");
  }
  return ad;
}

/** Reads one advertisement, checking the file before believing it ("untrusted" or "badReply"). */
export async function readAdvertisement(file: string): Promise<Advertisement> {
  return parseAdvertisement(file, await readTrustedFile(file));
}
