// A file's bytes as the editor shows them, and back: what the user did not change is written as
// it was read (a UTF-8 byte-order mark, each line's own ending, a missing final newline).

const BOM = [0xef, 0xbb, 0xbf];
// A NUL byte this early marks a file as binary.
const BINARY_PROBE = 8000;
export const LINE_BREAK = /\r\n?|\n/g;

// `bytes`: a Uint8Array. Answers {binary} for binary content, else {text, bom, utf8, breaks,
// eol}: the text with "\n" for every line break (as the editor holds it), whether the file was
// valid UTF-8 (undecodable bytes are U+FFFD then), each break's original form in order, and the
// form new lines get (the most common one, "\n" for a file without any).
export function decodeFile(bytes) {
  if (bytes.subarray(0, BINARY_PROBE).includes(0)) return { binary: true };
  const bom = bytes.length >= 3 && BOM.every((b, i) => bytes[i] === b);
  const body = bom ? bytes.subarray(3) : bytes;
  let raw;
  let utf8 = true;
  try {
    raw = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(body);
  } catch (e) {
    utf8 = false;
    raw = new TextDecoder("utf-8", { ignoreBOM: true }).decode(body);
  }
  const breaks = [];
  const counts = new Map();
  for (const m of raw.matchAll(LINE_BREAK)) {
    breaks.push(m[0]);
    counts.set(m[0], (counts.get(m[0]) ?? 0) + 1);
  }
  let eol = "\n";
  let most = 0;
  for (const [form, n] of counts) if (n > most) [eol, most] = [form, n];
  return { binary: false, text: breaks.length ? raw.replace(LINE_BREAK, "\n") : raw, bom, utf8, breaks, eol };
}

// The bytes of `lines` (an iterable of [text, break], break "" after the last line) with the
// mark when `bom`.
export function encodeFile(lines, bom) {
  const parts = [];
  for (const [text, lineBreak] of lines) parts.push(text, lineBreak);
  const body = new TextEncoder().encode(parts.join(""));
  if (!bom) return body;
  const out = new Uint8Array(body.length + 3);
  out.set(BOM);
  out.set(body, 3);
  return out;
}
