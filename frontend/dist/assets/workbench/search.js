// Search: files by name and lines by text in the sidebar, and Go to File; a hit opens at its
// place.
import { invoke } from "../bridge.js";
import { $ } from "./elements.js";
import { pick } from "./prompts.js";
import { status } from "./statusbar.js";

// The page's own limits: its list shows this many hits, and files up to this size are searched
// (above the command's default, so that a large log is searched too).
const MAX_HITS = 200;
const SEARCH_AT_MOST = 64 * 1024 * 1024;
// The command passes over what it cannot search without a word; the page says so.
const NOT_SEARCHED = `files over ${SEARCH_AT_MOST >> 20} MiB and files that are not UTF-8 are not searched`;

// `root`: the page's folder or null; `openFile(path, at)` opens a hit.
export function createSearch({ editor, root, openFile }) {
  $("search").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const query = $("query").value;
    if (!root || !query) return;
    const results = $("results");
    results.replaceChildren();
    const add = (label, path, at) => {
      const li = document.createElement("li");
      li.textContent = label;
      li.title = path;
      li.addEventListener("click", () => openFile(path, at));
      results.append(li);
    };
    try {
      const [files, lines] = await Promise.all([
        invoke("search_files", { root, pattern: query, options: { max_results: 50 } }),
        invoke("search_text", {
          root, query,
          options: { max_results: MAX_HITS, case_sensitive: false, is_regex: false, max_file_size: SEARCH_AT_MOST },
        }),
      ]);
      for (const f of files) add(f.name, f.path, null);
      const encoder = new TextEncoder();
      const decoder = new TextDecoder();
      for (const m of lines) {
        // The column counts bytes; the editor counts UTF-16 units.
        const column = decoder.decode(encoder.encode(m.line_content).subarray(0, m.column)).length + 1;
        add(`${m.path.slice(root.length + 1)}:${m.line_number}: ${m.line_content.trim()}`, m.path, { line: m.line_number, column });
      }
      // One hit a match, so a line can count more than once.
      const hits = lines.length < MAX_HITS ? `${lines.length} matches` : `the first ${MAX_HITS} matches`;
      status(`${files.length} files, ${hits} of "${query}" (${NOT_SEARCHED})`);
    } catch (e) {
      status(`Search failed: ${e}`);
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
