// The editor area: one CodeMirror view showing the open file, with highlighting by file type,
// line numbers, indenting with Tab, find and replace and go to line. It knows which file it
// shows and whether that differs from what was last read or saved; reading and writing files is
// the workbench's (index.js).
//
// For features built on top (language services and the like):
//   editor.view                 the EditorView
//   editor.addExtension(ext)    adds a CodeMirror extension, kept for every file opened later
//   editor.doc                  {path, languageId, version, readOnly} of the open file, or null
//   editor.text()               its current text ("\n" line breaks)
//   editor.on(name, handler)    "open" (doc), "change" (doc, after every edit), "close" (doc)
import {
  Compartment, Decoration, EditorSelection, EditorState, EditorView, HighlightStyle, MapMode, MatchDecorator,
  RangeSet, RangeValue, StateField, ViewPlugin, bracketMatching, cpp, css, defaultKeymap, drawSelection,
  foldGutter, foldKeymap, gotoLine, highlightActiveLine, highlightActiveLineGutter, highlightSelectionMatches,
  highlightSpecialChars, history, historyKeymap, html, indentOnInput, indentUnit, indentWithTab, javascript, json,
  keymap, lineNumbers, markdown, openSearchPanel, python, rust, search, searchKeymap, syntaxHighlighting, tags,
} from "./vendor/codemirror.mjs";
import { languageOf } from "./document.js";
import { decodeFile, encodeFile } from "./textfile.js";

const languageSupport = {
  c: () => cpp(), cpp: () => cpp(), python: () => python(), rust: () => rust(), json: () => json(),
  markdown: () => markdown(), html: () => html(), css: () => css(),
  javascript: () => javascript(), javascriptreact: () => javascript({ jsx: true }),
  typescript: () => javascript({ typescript: true }), typescriptreact: () => javascript({ typescript: true, jsx: true }),
};

// Above this size a file is shown without highlighting, which would slow every keystroke.
export const PLAIN_ABOVE = 5 * 1024 * 1024;

// ---- each line break's original form, carried through the edits ----------------------------
// A point at the break's position; it goes with the break when text is typed before it and
// goes away when the break itself is deleted.
class LineBreak extends RangeValue {
  constructor(form) {
    super();
    this.form = form;
  }
  eq(other) { return other.form === this.form; }
}
LineBreak.prototype.point = true;
LineBreak.prototype.startSide = LineBreak.prototype.endSide = 1;
LineBreak.prototype.mapMode = MapMode.TrackAfter;

const breakForms = {};
const breakOf = (form) => (breakForms[form] ??= new LineBreak(form));

const lineBreaks = StateField.define({
  create: () => RangeSet.empty,
  update: (set, tr) => (tr.docChanged ? set.map(tr.changes) : set),
});

// Only the breaks of another form than `eol` are marked: an unmarked break is written as `eol`.
const breakRanges = (breaks) => RangeSet.of(breaks.map(([at, form]) => breakOf(form).range(at)));

// [text, break] for each line of `state`: the break as it was read where it is unchanged and
// marked, `eol` where the user made a new one or the file had that form.
function* linesOf(state, eol) {
  const doc = state.doc;
  const marks = state.field(lineBreaks).iter();
  for (let n = 1; n <= doc.lines; n++) {
    const line = doc.line(n);
    if (n === doc.lines) {
      yield [line.text, ""];
      break;
    }
    while (marks.value && marks.from < line.to) marks.next();
    yield [line.text, marks.value && marks.from === line.to ? marks.value.form : eol];
  }
}

// ---- the look: one dark theme ---------------------------------------------------------------
const theme = EditorView.theme(
  {
    "&": { height: "100%", color: "#d8dee9", backgroundColor: "#1e222e" },
    ".cm-scroller": { fontFamily: '"DejaVu Sans Mono", monospace', fontSize: "13px", lineHeight: "1.5" },
    ".cm-content": { caretColor: "#e5e9f0" },
    ".cm-cursor, .cm-dropCursor": { borderLeftColor: "#e5e9f0" },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "#3b4560" },
    ".cm-gutters": { backgroundColor: "#1e222e", color: "#5c6580", border: "none" },
    ".cm-activeLine": { backgroundColor: "#252a3880" },
    ".cm-activeLineGutter": { backgroundColor: "#252a38", color: "#aab2c5" },
    ".cm-selectionMatch": { backgroundColor: "#3b456080" },
    ".cm-searchMatch": { backgroundColor: "#6b5b1f", outline: "1px solid #a58a2a" },
    ".cm-searchMatch.cm-searchMatch-selected": { backgroundColor: "#8a6d12" },
    "&.cm-focused .cm-matchingBracket": { backgroundColor: "#3f4a63", outline: "1px solid #5c6a8a" },
    ".cm-panels": { backgroundColor: "#252a38", color: "#d8dee9" },
    ".cm-panels.cm-panels-bottom": { borderTop: "1px solid #343b4f" },
    ".cm-panels.cm-panels-top": { borderBottom: "1px solid #343b4f" },
    ".cm-textfield": { backgroundColor: "#1e222e", color: "#d8dee9", border: "1px solid #343b4f" },
    ".cm-button": { backgroundImage: "none", backgroundColor: "#2f3547", color: "#d8dee9", border: "1px solid #343b4f" },
    ".cm-tooltip": { backgroundColor: "#252a38", border: "1px solid #343b4f", color: "#d8dee9" },
    ".cm-undecodable": { backgroundColor: "#7a2430", color: "#ffd7dc", borderRadius: "2px" },
  },
  { dark: true },
);

const highlight = HighlightStyle.define([
  { tag: [tags.keyword, tags.modifier, tags.controlKeyword, tags.operatorKeyword], color: "#c792ea" },
  { tag: [tags.definitionKeyword, tags.moduleKeyword], color: "#c792ea" },
  { tag: [tags.string, tags.special(tags.string), tags.character], color: "#a3d97a" },
  { tag: [tags.number, tags.bool, tags.null, tags.atom], color: "#f5a961" },
  { tag: [tags.comment, tags.lineComment, tags.blockComment, tags.docComment], color: "#6b7590", fontStyle: "italic" },
  { tag: [tags.function(tags.variableName), tags.function(tags.propertyName)], color: "#7cb7ff" },
  { tag: [tags.definition(tags.variableName), tags.definition(tags.function(tags.variableName))], color: "#82d2ff" },
  { tag: [tags.typeName, tags.className, tags.namespace, tags.standard(tags.typeName)], color: "#ffcb6b" },
  { tag: [tags.propertyName, tags.attributeName], color: "#8fd3d1" },
  { tag: [tags.tagName], color: "#f07178" },
  { tag: [tags.macroName, tags.processingInstruction, tags.meta], color: "#ff9cac" },
  { tag: [tags.operator, tags.punctuation, tags.bracket], color: "#a9b4cc" },
  { tag: [tags.regexp, tags.escape], color: "#89ddff" },
  { tag: tags.heading, color: "#7cb7ff", fontWeight: "bold" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: tags.strong, fontWeight: "bold" },
  { tag: tags.link, color: "#89ddff", textDecoration: "underline" },
  { tag: tags.invalid, color: "#ff5370" },
]);

// Where a file that is not UTF-8 had bytes it could not decode.
const undecodable = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.marker = new MatchDecorator({ regexp: /\uFFFD+/g, decoration: Decoration.mark({ class: "cm-undecodable" }) });
      this.decorations = this.marker.createDeco(view);
    }
    update(update) { this.decorations = this.marker.updateDeco(update, this.decorations); }
  },
  { decorations: (v) => v.decorations },
);

// ---- the editor -----------------------------------------------------------------------------
export function createEditor(parent) {
  const extra = new Compartment();
  const added = [];
  const handlers = { open: [], change: [], close: [] };
  const fire = (name) => { for (const h of handlers[name]) try { h(editor.doc); } catch (e) { console.error(e); } };
  let file = null; // what was read: {bom, eol}
  let saved = null; // the document as last read or saved

  const base = [
    lineNumbers(), highlightActiveLineGutter(), foldGutter(), highlightSpecialChars(), history(), drawSelection(),
    indentOnInput(), bracketMatching(), highlightActiveLine(), highlightSelectionMatches(),
    search({ top: true }), indentUnit.of("    "), EditorState.tabSize.of(4), theme, syntaxHighlighting(highlight),
    // Ctrl+G goes to a line, as the menu says, rather than to the next match (F3 does that).
    keymap.of([{ key: "Mod-g", run: gotoLine, preventDefault: true }]),
    keymap.of([...defaultKeymap, ...historyKeymap, ...searchKeymap, ...foldKeymap, indentWithTab]),
    EditorView.updateListener.of((update) => {
      if (!update.docChanged || !editor.doc) return;
      editor.doc.version += 1;
      fire("change");
    }),
  ];

  const emptyState = () => EditorState.create({ extensions: [base, extra.of(added), lineBreaks] });
  const view = new EditorView({ parent, state: emptyState() });
  // Tab from the find field goes to the replace field, past the buttons between them, so that a
  // replacement typed next lands there; Shift+Tab comes back.
  view.dom.addEventListener("keydown", (ev) => {
    if (ev.key !== "Tab" || ev.ctrlKey || ev.altKey || ev.metaKey || !(ev.target instanceof HTMLInputElement)) return;
    const [from, to] = ev.shiftKey ? ["replace", "search"] : ["search", "replace"];
    const field = ev.target.name === from && ev.target.closest(".cm-search")?.querySelector(`input[name=${to}]`);
    if (!field) return;
    ev.preventDefault();
    field.focus();
    field.select();
  });

  const editor = {
    view,
    doc: null,
    text: () => view.state.doc.toString(),
    on(name, handler) { handlers[name].push(handler); },
    addExtension(extension) {
      added.push(extension);
      view.dispatch({ effects: extra.reconfigure([...added]) });
    },
    // Whether the text differs from what was last read or saved.
    get modified() {
      return !!saved && !view.state.doc.eq(saved);
    },
    // Shows `source`, the text or the bytes of the file at `path` (of `size` bytes), as that
    // file; answers what the user must be told: {binary} or the decoding's {utf8, readOnly,
    // plain}. `readOnlyAbove`: bytes beyond which it is not editable; `caret` (an offset, clamped
    // to the text) and `scrollTop` where the view starts.
    show(path, source, { size, readOnlyAbove, caret = 0, scrollTop = 0 }) {
      const decoded = decodeFile(source);
      if (decoded.binary) return { binary: true };
      if (editor.doc) fire("close");
      const readOnly = !decoded.utf8 || size > readOnlyAbove;
      const plain = size > PLAIN_ABOVE;
      const languageId = languageOf(path);
      const language = !plain && languageSupport[languageId];
      view.setState(
        EditorState.create({
          doc: decoded.text,
          selection: EditorSelection.cursor(Math.min(caret, decoded.text.length)),
          extensions: [
            base, extra.of(added), lineBreaks.init(() => breakRanges(decoded.breaks)),
            language ? language() : [], decoded.utf8 ? [] : undecodable, EditorState.readOnly.of(readOnly),
          ],
        }),
      );
      // The view keeps its scroll position across a new state; the new file starts where asked.
      view.scrollDOM.scrollTop = scrollTop;
      // Text that is not UTF-8 cannot be written back from its decoding, which replaced the
      // undecodable bytes; it is shown read-only, so its bytes are the file's own.
      file = { bom: decoded.bom, eol: decoded.eol, original: decoded.utf8 ? null : source };
      saved = view.state.doc;
      editor.doc = { path, languageId, version: 0, readOnly };
      fire("open");
      return { utf8: decoded.utf8, readOnly, plain };
    },
    // The bytes to write for `state`'s text (the text as it stands by default).
    bytes: (state = view.state) => file.original ?? encodeFile(linesOf(state, file.eol), file.bom),
    // Where the caret and the view stand, to come back to.
    place: () => ({ caret: view.state.selection.main.head, scrollTop: view.scrollDOM.scrollTop }),
    // `doc` is what is on disk now: the text whose bytes were written, which keys typed during
    // the write have since left behind.
    markSaved(doc = view.state.doc) { saved = doc; },
    // Leaves the area empty.
    clear() {
      if (editor.doc) fire("close");
      editor.doc = null;
      file = saved = null;
      view.setState(emptyState());
    },
    // Puts the caret at `line` and `column` (1-based; clamped to the text) and scrolls to it.
    goTo(line, column = 1) {
      const doc = view.state.doc;
      const at = doc.line(Math.min(Math.max(1, line), doc.lines));
      const pos = at.from + Math.min(Math.max(0, column - 1), at.length);
      view.dispatch({ selection: EditorSelection.cursor(pos), effects: EditorView.scrollIntoView(pos, { y: "center" }) });
      view.focus();
    },
    find() { openSearchPanel(view); },
    goToLine() { gotoLine(view); },
  };

  return editor;
}
