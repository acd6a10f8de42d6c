// Every failure of this library is a RelayError (a rejected promise, never a callback error).
// `code` says where it came from: the shim's own error replies keep their wire code in
// `serverCode`; every other code happened on this side (the socket, a deadline, a check).

export type ErrorCode =
  // Error replies from the shim, by wire code.
  | "protocolMismatch" // -32010, or an advertisement of another protocol version
  | "nonceMismatch" // -32011
  | "helloRequired" // -32012
  | "invalidParams" // -32013: malformed request or params, a refused carrier URI
  | "operationFailed" // -32014: the relay operation failed or timed out in the shim
  | "unknownMethod" // -32601
  | "serverError" // any other code
  // Raised on this side.
  | "timeout" // the call's deadline passed before the reply
  | "aborted" // the session's AbortSignal fired
  | "disconnected" // the shim closed the connection (or it broke), or the session was closed
  | "badReply" // the shim sent something this client cannot read
  | "io" // an operating-system call failed
  | "untrusted" // the advertisement, the socket or the advertised process failed a check
  | "noShim" // no live shim matches the selection
  | "ambiguousShim" // several live shims match the selection
  | "invalidArgument" // the caller's input cannot be used
  | "carrierClosed"; // the carrier was closed (by this side or by the shim)

const kServerCodes: ReadonlyMap<number, ErrorCode> = new Map<number, ErrorCode>([
  [-32010, "protocolMismatch"],
  [-32011, "nonceMismatch"],
  [-32012, "helloRequired"],
  [-32013, "invalidParams"],
  [-32014, "operationFailed"],
  [-32601, "unknownMethod"],
]);

export class RelayError extends Error {
  readonly code: ErrorCode;
  /** The wire code when the shim replied with an error. */
  readonly serverCode: number | undefined;

  constructor(code: ErrorCode, message: string, options: { serverCode?: number; cause?: unknown } = {}) {
    super(message, options.cause === undefined ? undefined : { cause: options.cause });
    this.name = "RelayError";
    this.code = code;
    this.serverCode = options.serverCode;
  }

  /** True when the shim itself answered with this error. */
  get fromShim(): boolean {
    return this.serverCode !== undefined;
  }

  /** The error of a JSON-RPC error reply. */
  static fromServer(serverCode: number, message: string): RelayError {
    return new RelayError(kServerCodes.get(serverCode) ?? "serverError", message, { serverCode });
  }
}

/** "what: strerror-like text (CODE)" for a Node system error. */
export function osError(what: string, error: unknown): RelayError {
  const e = error as NodeJS.ErrnoException;
  const detail = e && typeof e.message === "string" ? e.message : String(error);
  return new RelayError("io", `${what}: ${detail}`, { cause: error });
}

export function errnoOf(error: unknown): string | undefined {
  return (error as NodeJS.ErrnoException | undefined)?.code;
}
