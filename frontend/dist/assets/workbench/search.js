// Search: files by name and lines by text in the sidebar, and Go to File; a hit opens at its
// place. The list draws only the rows in view, and a hit shows the part of its line around the
// match: 200 hits on lines of 30,000 characters, laid out whole, held the page for seconds
// (keys typed meanwhile reached the wrong field), and so did taking them away again.
import { invoke } from "../bridge.js";
import { $ } from "./elements.js";
import { pick } from "./prompts.js";
import { counted, status } from "./statusbar.js";

// The page's own limits: its list shows this many hits, and files up to this size are searched
// (above the command's default, so that a large log is searched too).
const MAX_HITS = 200;
const SEARCH_AT_MOST = 64 * 1024 * 1024;
// The command passes over what it cannot search without a word; the page says so.
const NOT_SEARCHED =
  `files over ${SEARCH_AT_MOST >> 20} MiB, files that are not UTF-8, hidden entries (names beginning with a dot) ` +
  "and folders named node_modules, target, .git, dist, build, out, __pycache__, .next or .cache are not searched";
// A hit shows at most this many characters of its line, this many of them before the match
// (the sidebar is narrow: the match should be in view).
const EXCERPT = 250;
const BEFORE = 16;
// The height of a row (its place, then its line), as style.css sets it, and the rows drawn
// beyond each end of the view.
const ROW = 36;
const OVERSCAN = 10;

// The UTF-16 index `bytes` UTF-8 bytes after the index `from` of `text` (the command counts
// bytes, the page UTF-16 units).
function unitsAfter(text, from, bytes) {
  let at = from;
  for (let b = 0; b < bytes && at < text.length; at++) {
    const c = text.charCodeAt(at);
    if (c < 0x80) b += 1;
    else if (c < 0x800) b += 2;
    else if (c >= 0xd800 && c < 0xdc00) (b += 4), at++;
    else b += 3;
  }
  return at;
}

// Not between the two halves of a character.
const whole = (text, at) => (at > 0 && at < text.length && (text.charCodeAt(at) & 0xfc00) === 0xdc00 ? at - 1 : at);

// The part of `text` to show for the match from `start` to `end` (UTF-16): {before, match,
// after, cutBefore, cutAfter}, the cut ends marked when drawn.
function excerpt(text, start, end) {
  const from = whole(text, Math.max(0, start - BEFORE));
  const to = whole(text, Math.min(text.length, from + EXCERPT));
  const cut = Math.min(end, to);
  let before = text.slice(from, start);
  let after = text.slice(cut, to);
  if (from === 0) before = before.trimStart();
  if (to === text.length) after = after.trimEnd();
  return { before, match: text.slice(start, cut), after, cutBefore: from > 0, cutAfter: to < text.length };
}

// The list of hits in the sidebar, drawing the rows that are in view of the sidebar's scroll.
function hitList(list, scroller, openFile) {
  let hits = []; // {where, path, at, part} (part: an excerpt, or a file hit's name)
  let frame = 0;

  function row(hit, index) {
    const li = document.createElement("li");
    li.style.top = `${index * ROW}px`;
    li.dataset.index = String(index);
    li.title = hit.path;
    const where = Object.assign(document.createElement("span"), { className: "where", textContent: hit.where });
    const text = Object.assign(document.createElement("span"), { className: "line" });
    li.append(where, text);
    if (typeof hit.part === "string") {
      text.textContent = hit.part;
      return li;
    }
    const { before, match, after, cutBefore, cutAfter } = hit.part;
    const mark = document.createElement("mark");
    mark.textContent = match;
    text.append(`${cutBefore ? "…" : ""}${before}`, mark, `${after}${cutAfter ? "…" : ""}`);
    return li;
  }

  function draw() {
    frame = 0;
    if (!hits.length) return list.replaceChildren();
    const box = list.getBoundingClientRect();
    const view = scroller.getBoundingClientRect();
    const first = Math.max(0, Math.floor((view.top - box.top) / ROW) - OVERSCAN);
    const last = Math.min(hits.length, Math.ceil((view.bottom - box.top) / ROW) + OVERSCAN);
    const rows = [];
    for (let i = first; i < last; i++) rows.push(row(hits[i], i));
    list.replaceChildren(...rows);
  }
  const drawSoon = () => { frame ||= requestAnimationFrame(draw); };
  scroller.addEventListener("scroll", drawSoon, { passive: true });
  window.addEventListener("resize", drawSoon);
  list.addEventListener("click", (ev) => {
    const hit = hits[Number(ev.target.closest("li[data-index]")?.dataset.index)];
    if (hit) openFile(hit.path, hit.at);
  });

  return {
    show(newHits) {
      hits = newHits;
      list.style.height = `${hits.length * ROW}px`;
      cancelAnimationFrame(frame);
      draw();
    },
  };
}

// `root`: the page's folder or null; `openFile(path, at)` opens a hit.
export function createSearch({ editor, root, openFile }) {
  const list = hitList($("results"), $("sidebar"), openFile);
  // Counts the searches asked for: of two on their way, the later one is shown.
  let searches = 0;

  $("search").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const query = $("query").value;
    if (!root || !query) return;
    const search = ++searches;
    list.show([]);
    try {
      const [files, lines] = await Promise.all([
        invoke("search_files", { root, pattern: query, options: { max_results: 50 } }),
        invoke("search_text", {
          root, query,
          options: { max_results: MAX_HITS, case_sensitive: false, is_regex: false, max_file_size: SEARCH_AT_MOST },
        }),
      ]);
      if (search !== searches) return;
      const hits = files.map((f) => ({ where: f.path.slice(root.length + 1), path: f.path, at: null, part: f.name }));
      for (const m of lines) {
        const text = m.line_content;
        const start = unitsAfter(text, 0, m.column);
        const end = unitsAfter(text, start, m.match_length);
        hits.push({
          where: `${m.path.slice(root.length + 1)}:${m.line_number}`,
          path: m.path,
          at: { line: m.line_number, column: start + 1 },
          part: excerpt(text, start, end),
        });
      }
      list.show(hits);
      // One hit a match, so a line can count more than once.
      const found = lines.length < MAX_HITS ? counted(lines.length, "match", "matches") : `the first ${MAX_HITS} matches`;
      status(`${counted(files.length, "file")}, ${found} of "${query}" (${NOT_SEARCHED})`);
    } catch (e) {
      if (search === searches) status(`Search failed: ${e}`);
    }
  });

  function quickOpen() {
    if (!root) return status("Open a folder to find its files by name");
    pick(
      "Go to a file by name",
      async (query) => {
        if (!query) return [];
        try {
          const files = await invoke("search_files", { root, pattern: query, options: { max_results: 50 } });
          return files.map((f) => ({ label: f.name, detail: f.path.slice(root.length + 1), run: () => openFile(f.path) }));
        } catch (e) {
          status(`Search failed: ${e}`);
          return [];
        }
      },
      () => editor.view.focus(),
    );
  }

  return { quickOpen };
}
