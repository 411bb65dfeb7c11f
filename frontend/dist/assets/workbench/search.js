// Search: files by name and lines by text in the sidebar, and Go to File; a hit opens at its
// place.
import { invoke } from "../bridge.js";
import { $ } from "./elements.js";
import { pick } from "./prompts.js";
import { status } from "./statusbar.js";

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
        invoke("search_text", { root, query, options: { max_results: 200, case_sensitive: false, is_regex: false } }),
      ]);
      for (const f of files) add(f.name, f.path, null);
      const encoder = new TextEncoder();
      const decoder = new TextDecoder();
      for (const m of lines) {
        // The column counts bytes; the editor counts UTF-16 units.
        const column = decoder.decode(encoder.encode(m.line_content).subarray(0, m.column)).length + 1;
        add(`${m.path.slice(root.length + 1)}:${m.line_number}: ${m.line_content.trim()}`, m.path, { line: m.line_number, column });
      }
      status(`${files.length} files, ${lines.length} lines match "${query}"`);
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
