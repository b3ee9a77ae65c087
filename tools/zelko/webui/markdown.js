// A small Markdown subset for text nobody vouches for (a model's answer): paragraphs, headings, lists,
// emphasis, inline code, fenced code blocks and links to http/https addresses. Every node is made with
// createElement and text nodes, never by parsing HTML, so markup in the text stays visible text; a link
// to any other scheme (javascript:, data:, ...) stays text too. An unclosed fence runs to the end, so a
// code block being streamed already shows as code.

const FENCE = /^ {0,3}(`{3,}|~{3,})\s*([^`\s]*)/;
const HEADING = /^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/;
const ITEM = /^ {0,3}(?:([-*+])|(\d{1,9})[.)])[ \t]+(.*)$/;
const LINK = /^\[([^\]\n]*)\]\(\s*([^\s()]+)\s*\)/;
const PUNCTUATION = /[!-/:-@[-`{-~]/;
const WORD = /[\p{L}\p{N}]/u;

// The address of a link if it is an absolute http or https one, else null.
export function safeHref(target) {
  if (!/^https?:\/\//i.test(target)) return null;
  try {
    const url = new URL(target);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

function element(tag, className) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  return node;
}

// Emphasis with * may open anywhere; with _ only outside a word, so snake_case names stay as written.
function canOpen(text, at, marker) {
  const next = text[at + marker.length];
  if (next === undefined || /\s/.test(next)) return false;
  return marker[0] !== '_' || at === 0 || !WORD.test(text[at - 1]);
}

function findClose(text, from, marker) {
  for (let at = text.indexOf(marker, from); at !== -1; at = text.indexOf(marker, at + 1)) {
    if (at === from || /\s/.test(text[at - 1])) continue;
    const after = text[at + marker.length];
    if (marker[0] === '_' && after !== undefined && WORD.test(after)) continue;
    if (marker.length === 1 && text[at + 1] === marker) { at += 1; continue; }
    return at;
  }
  return -1;
}

// Appends the inline content of `text` to `parent`.
function renderInline(text, parent, allowLinks = true) {
  let plain = '';
  const flush = () => {
    if (plain) parent.append(document.createTextNode(plain));
    plain = '';
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '\\' && PUNCTUATION.test(text[i + 1] ?? '')) {
      plain += text[i + 1];
      i += 2;
      continue;
    }
    if (c === '\n') {
      flush();
      parent.append(element('br'));
      i += 1;
      continue;
    }
    if (c === '`') {
      const run = /^`+/.exec(text.slice(i))[0];
      const close = text.indexOf(run, i + run.length);
      if (close !== -1) {
        flush();
        const code = element('code');
        code.textContent = text.slice(i + run.length, close).replace(/\n/g, ' ');
        parent.append(code);
        i = close + run.length;
        continue;
      }
      plain += run;
      i += run.length;
      continue;
    }
    if (c === '*' || c === '_') {
      const marker = text[i + 1] === c ? c + c : c;
      if (canOpen(text, i, marker)) {
        const close = findClose(text, i + marker.length, marker);
        if (close !== -1) {
          flush();
          const node = element(marker.length === 2 ? 'strong' : 'em');
          renderInline(text.slice(i + marker.length, close), node, allowLinks);
          parent.append(node);
          i = close + marker.length;
          continue;
        }
      }
      plain += marker;
      i += marker.length;
      continue;
    }
    if (c === '[' && allowLinks) {
      const match = LINK.exec(text.slice(i));
      const href = match && safeHref(match[2]);
      if (href) {
        flush();
        const link = element('a');
        link.href = href;
        link.target = '_blank';
        link.rel = 'noopener noreferrer';
        renderInline(match[1], link, false);
        parent.append(link);
        i += match[0].length;
        continue;
      }
    }
    plain += c;
    i += 1;
  }
  flush();
}

function codeBlock(language, lines) {
  const block = element('div', 'code');
  const bar = element('div', 'code-bar');
  const label = element('span', 'language');
  label.textContent = language;
  const copy = element('button', 'copy');
  copy.type = 'button';
  copy.textContent = 'Copy';
  bar.append(label, copy);
  const pre = element('pre');
  const code = element('code');
  code.textContent = lines.join('\n');
  pre.append(code);
  block.append(bar, pre);
  return block;
}

// Returns a DocumentFragment that shows `text`.
export function renderMarkdown(text) {
  const out = document.createDocumentFragment();
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  let paragraph = [];
  let list = null;  // { node, ordered, item, lines }

  const endParagraph = () => {
    if (paragraph.length === 0) return;
    const p = element('p');
    renderInline(paragraph.join('\n'), p);
    out.append(p);
    paragraph = [];
  };
  const endItem = () => {
    if (!list || !list.item) return;
    renderInline(list.lines.join('\n'), list.item);
    list.item = null;
  };
  const endList = () => {
    endItem();
    list = null;
  };

  for (let n = 0; n < lines.length; n++) {
    const line = lines[n];
    const fence = FENCE.exec(line);
    if (fence) {
      endParagraph();
      endList();
      const marker = fence[1];
      const body = [];
      for (n += 1; n < lines.length; n++) {
        const close = lines[n].trim();
        if (close.length >= marker.length && close === marker[0].repeat(close.length)) break;
        body.push(lines[n]);
      }
      out.append(codeBlock(fence[2], body));
      continue;
    }
    if (line.trim() === '') {
      endParagraph();
      endList();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      endParagraph();
      endList();
      const node = element(`h${heading[1].length}`);
      renderInline(heading[2], node);
      out.append(node);
      continue;
    }
    const item = ITEM.exec(line);
    if (item) {
      endParagraph();
      const ordered = item[1] === undefined;
      if (!list || list.ordered !== ordered) {
        endList();
        const node = element(ordered ? 'ol' : 'ul');
        if (ordered && item[2] !== '1') node.start = Number(item[2]);
        out.append(node);
        list = { node, ordered, item: null, lines: [] };
      }
      endItem();
      list.item = element('li');
      list.lines = [item[3]];
      list.node.append(list.item);
      continue;
    }
    if (list && /^\s/.test(line)) {
      list.lines.push(line.trim());
      continue;
    }
    endList();
    paragraph.push(line);
  }
  endParagraph();
  endList();
  return out;
}
