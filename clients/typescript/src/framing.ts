// Content-Length framing of the control socket. The reader is fed whatever the socket delivers
// and hands out whole bodies, so the outcome never depends on how the bytes were chunked.

/** The shim closes a connection over a larger frame; a reply that large is not one of ours. */
export const kMaxFrameBytes = 64 * 1024 * 1024;
const kMaxHeaderBytes = 64 * 1024;
const kHeaderEnd = Buffer.from("\r\n\r\n");

export function encodeFrame(body: string): Buffer {
  const bytes = Buffer.from(body, "utf8");
  return Buffer.concat([Buffer.from(`Content-Length: ${bytes.length}\r\n\r\n`, "ascii"), bytes]);
}

export class FrameError extends Error {}

export class FrameReader {
  private chunks: Buffer[] = [];
  private buffered = 0;
  private bodyLength: number | undefined;

  push(chunk: Buffer): void {
    this.chunks.push(chunk);
    this.buffered += chunk.length;
  }

  /**
   * The next whole body, or undefined until more bytes arrive. Throws FrameError on bytes that
   * are not a frame; the stream cannot be read past them.
   */
  next(): Buffer | undefined {
    if (this.bodyLength === undefined) {
      const all = this.joined();
      const end = all.indexOf(kHeaderEnd);
      if (end < 0) {
        if (all.length > kMaxHeaderBytes) {
          throw new FrameError(`a frame header longer than ${kMaxHeaderBytes} bytes`);
        }
        return undefined;
      }
      this.bodyLength = contentLength(all.subarray(0, end).toString("latin1"));
      this.take(end + kHeaderEnd.length);
    }
    if (this.buffered < this.bodyLength) {
      return undefined;
    }
    const body = this.take(this.bodyLength);
    this.bodyLength = undefined;
    return body;
  }

  private joined(): Buffer {
    if (this.chunks.length > 1) {
      this.chunks = [Buffer.concat(this.chunks, this.buffered)];
    }
    return this.chunks[0] ?? Buffer.alloc(0);
  }

  private take(n: number): Buffer {
    const all = this.joined();
    const head = all.subarray(0, n);
    const rest = all.subarray(n);
    this.chunks = rest.length > 0 ? [rest] : [];
    this.buffered = rest.length;
    return head;
  }
}

function contentLength(header: string): number {
  for (const line of header.split("\r\n")) {
    const colon = line.indexOf(":");
    if (colon < 0 || line.slice(0, colon).trim().toLowerCase() !== "content-length") {
      continue;
    }
    const value = line.slice(colon + 1).trim();
    if (!/^\d{1,10}$/.test(value)) {
      throw new FrameError(`a Content-Length that is not a number: ${JSON.stringify(value)}`);
    }
    const n = Number(value);
    if (n > kMaxFrameBytes) {
      throw new FrameError(`a frame of ${n} bytes, more than ${kMaxFrameBytes}`);
    }
    return n;
  }
  throw new FrameError("a frame header without Content-Length");
}
