// A file's text or bytes as the editor shows them, and back: what the user did not change is
// written as it was read (a UTF-8 byte-order mark, each line's own ending, a missing final
// newline).

const BOM = [0xef, 0xbb, 0xbf];
// A NUL byte this early marks a file as binary.
const BINARY_PROBE = 8000;
export const LINE_BREAK = /\r\n?|\n/g;

// Whether a NUL stands among the first BINARY_PROBE bytes of `text`'s UTF-8 form.
function binaryText(text) {
  const nul = text.indexOf("\0");
  if (nul < 0 || nul >= BINARY_PROBE) return false;
  return new TextEncoder().encode(text.slice(0, nul)).length < BINARY_PROBE;
}

// `source`: the file as text (when it read as UTF-8) or its bytes (a Uint8Array). Answers
// {binary} for binary content, else {text, bom, utf8, breaks, eol}: the text with "\n" for every
// line break (as the editor holds it), whether the file was valid UTF-8 (undecodable bytes are
// U+FFFD then), the form new lines get (the most common one, "\n" for a file without any), and
// [offset in the text, form] of each break of another form, in order (a file with one form of
// break, as most are, has none: its every break is `eol`).
export function decodeFile(source) {
  let raw;
  let bom;
  let utf8 = true;
  if (typeof source === "string") {
    if (binaryText(source)) return { binary: true };
    bom = source.charCodeAt(0) === 0xfeff;
    raw = bom ? source.slice(1) : source;
  } else {
    if (source.subarray(0, BINARY_PROBE).includes(0)) return { binary: true };
    bom = source.length >= 3 && BOM.every((b, i) => source[i] === b);
    const body = bom ? source.subarray(3) : source;
    try {
      raw = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(body);
    } catch (e) {
      utf8 = false;
      raw = new TextDecoder("utf-8", { ignoreBOM: true }).decode(body);
    }
  }
  return { binary: false, bom, utf8, ...lineBreaks(raw) };
}

// The text with "\n" breaks, the most common form of break and the breaks of other forms. A
// large file is one string of many megabytes: it is scanned with indexOf, and the breaks are
// listed only when there is more than one form (a match object a break cost seconds).
function lineBreaks(raw) {
  if (raw.indexOf("\r") < 0) return { text: raw, eol: "\n", breaks: [] };
  // Each form's count and where it first stands: of two forms as common, the first one read wins.
  const forms = { "\r\n": [0, Infinity], "\r": [0, Infinity], "\n": [0, Infinity] };
  const count = (form, at) => {
    const f = forms[form];
    if (f[0]++ === 0) f[1] = at;
  };
  for (let at = raw.indexOf("\r"); at >= 0; at = raw.indexOf("\r", at + 1)) count(raw.charCodeAt(at + 1) === 10 ? "\r\n" : "\r", at);
  for (let at = raw.indexOf("\n"); at >= 0; at = raw.indexOf("\n", at + 1)) if (raw.charCodeAt(at - 1) !== 13) count("\n", at);
  let eol = "\n";
  for (const form of ["\r\n", "\r"]) {
    const [n, first] = forms[form];
    const [most, mostFirst] = forms[eol];
    if (n > most || (n === most && n > 0 && first < mostFirst)) eol = form;
  }
  const text = raw.replace(/\r\n?/g, "\n");
  const breaks = [];
  if (forms[eol][0] < Object.values(forms).reduce((sum, [n]) => sum + n, 0)) {
    // Each CR LF before a break moves it one place back in the text.
    let shift = 0;
    for (const m of raw.matchAll(LINE_BREAK)) {
      if (m[0] !== eol) breaks.push([m.index - shift, m[0]]);
      if (m[0] === "\r\n") shift += 1;
    }
  }
  return { text, eol, breaks };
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
