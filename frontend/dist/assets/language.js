// The editor's side of the extensions' language features: the completion popup, hovers in the
// editor's tooltip (for the mouse and for the caret resting on a word), go to definition (F12
// and Ctrl+click, with a choice when there are several), the outline of the open file and
// Format Document (Shift+Alt+F). The calls themselves are extensions.js's.
import {
  EditorState, EditorView, Prec, StateEffect, StateField, ViewPlugin, autocompletion, getIndentUnit, hoverTooltip,
  indentUnit, keymap, showTooltip,
} from "./vendor/codemirror.mjs";
import { pathOfUri } from "./document.js";

const HOVER_DELAY_MS = 300;
const OUTLINE_DELAY_MS = 500;
const WORD = /[\p{L}\p{N}_]/u;

// Kind codes as language servers number them; the extensions answer them unmapped.
const symbolKinds = [
  "", "file", "module", "namespace", "package", "class", "method", "property", "field", "constructor", "enum",
  "interface", "function", "variable", "constant", "string", "number", "boolean", "array", "object", "key", "null",
  "enum member", "struct", "event", "operator", "type parameter",
];
const completionTypes = [
  "", "text", "method", "function", "constructor", "property", "variable", "class", "interface", "namespace",
  "property", "unit", "constant", "enum", "keyword", "text", "constant", "text", "variable", "namespace", "enum",
  "constant", "class", "text", "keyword", "type",
];

const look = EditorView.baseTheme({
  ".cm-orbin-hover": {
    maxWidth: "60ch", padding: "4px 8px", whiteSpace: "pre-wrap", font: '12px/1.4 "DejaVu Sans Mono", monospace',
  },
  ".cm-orbin-hover div + div": { marginTop: "4px", paddingTop: "4px", borderTop: "1px solid #343b4f" },
  ".cm-orbin-choice": { listStyle: "none", margin: 0, padding: "2px 0", font: "12px/1.5 sans-serif" },
  ".cm-orbin-choice li": { padding: "0 8px", cursor: "pointer", outline: "none" },
  ".cm-orbin-choice li:hover, .cm-orbin-choice li:focus": { backgroundColor: "#3b4560" },
});

// A line and character (UTF-16 units, as the editor counts) in the document, and back.
function offsetOf(doc, { line, character }) {
  if (line >= doc.lines) return doc.length;
  const at = doc.line(line + 1);
  return Math.min(at.from + character, at.to);
}

export function positionOf(doc, offset) {
  const at = doc.lineAt(offset);
  return { line: at.number - 1, character: offset - at.from };
}

const onWord = (doc, pos) => WORD.test(doc.sliceString(pos, pos + 1)) || WORD.test(doc.sliceString(pos - 1, pos));

function contentsDom(contents) {
  const dom = document.createElement("div");
  dom.className = "cm-orbin-hover";
  for (const text of contents) dom.append(Object.assign(document.createElement("div"), { textContent: text }));
  return dom;
}

// The tooltip of a hover answer for the word at `pos`, or null for an answer with nothing in it.
function hoverAt(doc, pos, answer) {
  const contents = answer && Array.isArray(answer.contents) ? answer.contents.filter((c) => c !== "") : [];
  if (contents.length === 0) return null;
  const from = answer.range ? offsetOf(doc, answer.range.start) : pos;
  const to = answer.range ? offsetOf(doc, answer.range.end) : pos;
  return { pos: Math.min(from, pos), end: Math.max(to, pos), above: false, create: () => ({ dom: contentsDom(contents) }) };
}

// A tooltip the page puts up with the effect and that goes when the text or the caret moves:
// [the effect, the field to add to the editor].
function tooltipSlot() {
  const set = StateEffect.define();
  const field = StateField.define({
    create: () => null,
    update(value, tr) {
      for (const e of tr.effects) if (e.is(set)) return e.value;
      return tr.docChanged || tr.selection ? null : value;
    },
    provide: (f) => showTooltip.from(f),
  });
  return [set, field];
}

// `extensions`: the controller of extensions.js; `editor`: the editor (editor.js), which gets
// the features for every file it opens. `workbench`: `openLocation(path, range)` opens a file
// with the caret at the range's start; `status(text)` says something in the status bar;
// `outline` is the element the open file's outline is drawn into. Answers `formatDocument()`
// for the command palette.
export function languageFeatures(extensions, editor, { openLocation, status, outline }) {
  // ---- completion ---------------------------------------------------------------------------
  let completionRequest = 0;
  async function completionSource(context) {
    const word = context.matchBefore(/[\p{L}\p{N}_]*/u);
    if (!context.explicit && word.from === word.to) return null;
    const request = ++completionRequest;
    const { line, character } = positionOf(context.state.doc, context.pos);
    const answer = await extensions.completion(line, character);
    if (request !== completionRequest || context.aborted || !answer || !Array.isArray(answer.items)) return null;
    return {
      from: word.from,
      options: answer.items.map((item) => ({
        label: item.label,
        detail: item.detail ?? undefined,
        info: item.documentation ?? undefined,
        type: completionTypes[item.kind] || undefined,
        apply: item.insertText,
      })),
      validFor: answer.isIncomplete ? undefined : /^[\p{L}\p{N}_]*$/u,
    };
  }

  // ---- hovers: the mouse, and the caret resting on a word ------------------------------------
  const mouseHover = hoverTooltip(async (view, pos) => {
    if (!onWord(view.state.doc, pos)) return null;
    const { line, character } = positionOf(view.state.doc, pos);
    const doc = view.state.doc;
    const answer = await extensions.hover(line, character);
    return view.state.doc === doc ? hoverAt(doc, pos, answer) : null;
  }, { hoverTime: HOVER_DELAY_MS });

  const [setCaretHover, caretHover] = tooltipSlot();
  const caretWatcher = ViewPlugin.fromClass(class {
    constructor(view) {
      this.view = view;
      this.timer = 0;
      this.request = 0;
    }
    update(update) {
      const focused = document.activeElement === update.view.contentDOM;
      if (update.focusChanged && !focused) this.cancel();
      if (!update.selectionSet && !update.docChanged) return;
      this.cancel();
      const { state } = update;
      const range = state.selection.main;
      // The editor holds the page's focus (whether the window has the system's focus or not).
      if (!focused || !range.empty || !onWord(state.doc, range.head)) return;
      this.timer = setTimeout(() => this.ask(range.head), HOVER_DELAY_MS);
    }
    cancel() {
      clearTimeout(this.timer);
      this.request += 1;
    }
    async ask(pos) {
      const request = ++this.request;
      const doc = this.view.state.doc;
      const { line, character } = positionOf(doc, pos);
      const answer = await extensions.hover(line, character);
      if (request !== this.request || this.view.state.doc !== doc) return;
      this.view.dispatch({ effects: setCaretHover.of(hoverAt(doc, pos, answer)) });
    }
    destroy() {
      this.cancel();
    }
  });

  // ---- go to definition ---------------------------------------------------------------------
  const [setChoice, choice] = tooltipSlot();

  function go(view, location) {
    const path = pathOfUri(location.uri);
    if (path === null) return status(`Cannot open ${location.uri}`);
    openLocation(path, location.range);
  }

  // Several targets: a list at the position to choose from (arrows, Enter, Escape, or a click).
  function offerChoice(view, pos, locations) {
    const create = () => {
      const dom = document.createElement("ul");
      dom.className = "cm-orbin-choice";
      const close = () => view.dispatch({ effects: setChoice.of(null) });
      locations.forEach((location) => {
        const item = document.createElement("li");
        const path = pathOfUri(location.uri) ?? location.uri;
        item.textContent = `${path.split("/").pop()}:${location.range.start.line + 1}`;
        item.title = path;
        item.tabIndex = -1;
        item.addEventListener("mousedown", (ev) => {
          ev.preventDefault();
          close();
          go(view, location);
        });
        dom.append(item);
      });
      dom.addEventListener("keydown", (ev) => {
        const items = Array.from(dom.children);
        const at = items.indexOf(document.activeElement);
        if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
          items[(at + (ev.key === "ArrowDown" ? 1 : items.length - 1)) % items.length].focus();
        } else if (ev.key === "Enter" && at >= 0) {
          close();
          go(view, locations[at]);
        } else if (ev.key === "Escape") {
          close();
          view.focus();
        } else {
          return;
        }
        ev.preventDefault();
      });
      return { dom, mount: () => dom.firstChild.focus() };
    };
    view.dispatch({ effects: setChoice.of({ pos, above: false, create }) });
  }

  async function definitionAt(view, pos) {
    const { line, character } = positionOf(view.state.doc, pos);
    const locations = await extensions.definition(line, character);
    if (locations === null) return;
    if (locations.length === 0) return status("No definition found");
    if (locations.length === 1) return go(view, locations[0]);
    offerChoice(view, pos, locations);
  }

  const goToDefinition = (view) => {
    definitionAt(view, view.state.selection.main.head);
    return true;
  };

  const ctrlClick = EditorView.domEventHandlers({
    mousedown(ev, view) {
      if (ev.button !== 0 || !(ev.ctrlKey || ev.metaKey)) return false;
      const pos = view.posAtCoords({ x: ev.clientX, y: ev.clientY });
      if (pos === null || !onWord(view.state.doc, pos)) return false;
      ev.preventDefault();
      view.dispatch({ selection: { anchor: pos } });
      definitionAt(view, pos);
      return true;
    },
  });

  // ---- formatting ---------------------------------------------------------------------------
  // The extensions' edits as one change: one step to undo.
  async function formatDocument(view) {
    const { state } = view;
    const unit = getIndentUnit(state);
    const insertSpaces = !state.facet(indentUnit).includes("\t");
    const edits = await extensions.formatting(unit, insertSpaces);
    if (edits === null || view.state.doc !== state.doc) return false;
    if (edits.length === 0) {
      status("Nothing to format");
      return true;
    }
    const changes = edits
      .map((e) => ({ from: offsetOf(state.doc, e.range.start), to: offsetOf(state.doc, e.range.end), insert: e.newText }))
      .map((c) => (c.to < c.from ? { ...c, from: c.to, to: c.from } : c))
      .sort((a, b) => a.from - b.from || a.to - b.to);
    // Overlapping edits cannot all apply; the first of them wins.
    const kept = changes.filter((c, i) => i === 0 || c.from >= changes[i - 1].to);
    view.dispatch({ changes: kept, userEvent: "format", scrollIntoView: true });
    status(`Formatted: ${kept.length} edits`);
    return true;
  }

  // ---- outline ------------------------------------------------------------------------------
  let outlineTimer = 0;
  const compare = (a, b) => a.line - b.line || a.character - b.character;
  const contains = (outer, inner) => compare(outer.start, inner.start) <= 0 && compare(inner.end, outer.end) <= 0;

  // The symbols nested by their ranges: a symbol inside another's range is its child.
  function nest(symbols) {
    const sorted = symbols.slice().sort((a, b) => compare(a.range.start, b.range.start) || compare(b.range.end, a.range.end));
    const roots = [];
    const open = [];
    for (const symbol of sorted) {
      const node = { symbol, children: [] };
      while (open.length && !contains(open[open.length - 1].symbol.range, symbol.range)) open.pop();
      (open.length ? open[open.length - 1].children : roots).push(node);
      open.push(node);
    }
    return roots;
  }

  function drawOutline(nodes) {
    const list = (items) => {
      const ul = document.createElement("ul");
      ul.className = "tree outline";
      for (const { symbol, children } of items) {
        const li = document.createElement("li");
        const kind = symbolKinds[symbol.kind] || `kind ${symbol.kind}`;
        const row = document.createElement("span");
        row.className = "symbol";
        row.append(
          Object.assign(document.createElement("span"), { className: "kind", textContent: kind }),
          Object.assign(document.createElement("span"), { className: "name", textContent: symbol.name }),
        );
        if (symbol.detail) row.append(Object.assign(document.createElement("span"), { className: "detail", textContent: symbol.detail }));
        li.dataset.kind = kind;
        li.title = `${kind} ${symbol.name}, line ${symbol.range.start.line + 1}`;
        row.addEventListener("click", (ev) => {
          ev.stopPropagation();
          const view = editor.view;
          const at = offsetOf(view.state.doc, (symbol.selectionRange ?? symbol.range).start);
          view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
          view.focus();
        });
        li.append(row);
        if (children.length) li.append(list(children));
        ul.append(li);
      }
      return ul;
    };
    outline.replaceChildren(nodes.length ? list(nodes) : Object.assign(document.createElement("p"), {
      className: "empty", textContent: "No symbols",
    }));
  }

  // The answer for another file or an older text is dropped by extensions.js (null).
  async function refreshOutline() {
    clearTimeout(outlineTimer);
    if (!outline || !editor.doc) return;
    const symbols = await extensions.symbols();
    if (symbols !== null && editor.doc) drawOutline(nest(symbols));
  }

  const outlineWatcher = EditorView.updateListener.of((update) => {
    if (!update.docChanged) return;
    clearTimeout(outlineTimer);
    outlineTimer = setTimeout(refreshOutline, OUTLINE_DELAY_MS);
  });

  // A newly opened file: its outline once the extensions can answer.
  editor.on("open", () => {
    outline?.replaceChildren();
    extensions.ready.then(refreshOutline);
  });
  editor.on("close", () => {
    clearTimeout(outlineTimer);
    outline?.replaceChildren();
  });

  editor.addExtension([
    look,
    autocompletion(),
    EditorState.languageData.of(() => [{ autocomplete: completionSource }]),
    mouseHover,
    caretHover,
    caretWatcher,
    choice,
    ctrlClick,
    outlineWatcher,
    Prec.high(keymap.of([
      { key: "F12", run: goToDefinition },
      { key: "Shift-Alt-f", run: (view) => { formatDocument(view); return true; } },
    ])),
  ]);
  return { formatDocument: () => formatDocument(editor.view) };
}
