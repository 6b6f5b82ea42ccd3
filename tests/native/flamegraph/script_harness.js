// Runs a flamegraph image's script against a small stand-in DOM and checks what a user sees:
// hover details, click to zoom, reset, search, and state kept in the URL.
// Usage: node script_harness.js IMAGE.svg SCENARIO   (prints "ok" or throws)
"use strict";
const fs = require("fs");
const vm = require("vm");

function decode(s) {
  return s.replace(/&(lt|gt|amp|quot|apos|#\d+|#x[0-9a-fA-F]+);/g, (m, e) => {
    const named = { lt: "<", gt: ">", amp: "&", quot: '"', apos: "'" };
    if (named[e]) return named[e];
    return String.fromCodePoint(e[1] === "x" ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
  });
}

class TextNode {
  constructor(v) { this.nodeValue = v; }
}

class Element {
  constructor(name, attrs) {
    this.nodeName = name;
    this.attrs = attrs;
    this.childNodes = [];
    this.parentNode = null;
    const self = this;
    this.classList = {
      list() { return (self.getAttribute("class") || "").split(/\s+/).filter(Boolean); },
      contains(c) { return this.list().includes(c); },
      add(c) { const l = this.list(); if (!l.includes(c)) l.push(c); self.setAttribute("class", l.join(" ")); },
      remove(c) { self.setAttribute("class", this.list().filter((x) => x !== c).join(" ")); },
    };
  }
  get children() { return this.childNodes.filter((n) => n instanceof Element); }
  get firstChild() { return this.childNodes[0] || null; }
  get id() { return this.getAttribute("id") || ""; }
  get textContent() {
    return this.childNodes.map((n) => (n instanceof Element ? n.textContent : n.nodeValue)).join("");
  }
  set textContent(v) { this.childNodes = [new TextNode(String(v))]; }
  getAttribute(k) { return Object.prototype.hasOwnProperty.call(this.attrs, k) ? this.attrs[k] : null; }
  setAttribute(k, v) { this.attrs[k] = String(v); }
  removeAttribute(k) { delete this.attrs[k]; }
  hasAttribute(k) { return Object.prototype.hasOwnProperty.call(this.attrs, k); }
  getComputedTextLength() { return this.textContent.length * 10; }
  getBoundingClientRect() { return { width: 1200, height: parseFloat(this.getAttribute("height") || "100") }; }
  descendants(out = []) {
    for (const c of this.children) { out.push(c); c.descendants(out); }
    return out;
  }
  querySelector(name) { return this.descendants().find((e) => e.nodeName === name) || null; }
}

function parse(svg) {
  const root = new Element("#document", {});
  let cur = root;
  const re = /<!--[\s\S]*?-->|<\?[\s\S]*?\?>|<!DOCTYPE[^>]*>|<!\[CDATA\[([\s\S]*?)\]\]>|<\/([^\s>]+)\s*>|<([^\s/>]+)((?:\s+[^\s=]+="[^"]*")*)\s*(\/?)>|([^<]+)/g;
  let m;
  while ((m = re.exec(svg))) {
    if (m[1] !== undefined) cur.childNodes.push(new TextNode(m[1]));
    else if (m[2]) cur = cur.parentNode;
    else if (m[3]) {
      const attrs = {};
      for (const a of m[4].matchAll(/([^\s=]+)="([^"]*)"/g)) attrs[a[1]] = decode(a[2]);
      const e = new Element(m[3], attrs);
      e.parentNode = cur;
      cur.childNodes.push(e);
      if (!m[5]) cur = e;
    } else if (m[6] !== undefined && cur !== root) cur.childNodes.push(new TextNode(decode(m[6])));
  }
  return root;
}

function load(svg, href, extra_script) {
  const doc = parse(svg);
  const handlers = {};
  const timers = [];
  const state = { href, prompt: null };
  const window = {
    addEventListener(type, fn) { (handlers[type] = handlers[type] || []).push(fn); },
    requestAnimationFrame(fn) { fn(); },
  };
  Object.defineProperty(window, "location", { get: () => ({ href: state.href, search: new URL(state.href).search }) });
  window.history = { replaceState(_s, _t, url) { state.href = url; } };
  const document = {
    getElementById: (id) => doc.descendants().find((e) => e.id === id) || null,
    getElementsByTagName: (n) => doc.descendants().filter((e) => e.nodeName === n),
  };
  const ctx = vm.createContext({
    window, document, history: window.history, URL, navigator: { userAgent: "harness" },
    setTimeout: (fn) => timers.push(fn), prompt: () => state.prompt, parseInt, parseFloat, Math, Object,
  });
  const scripts = doc.descendants().filter((e) => e.nodeName === "script");
  for (const s of scripts) vm.runInContext(s.textContent, ctx);
  if (extra_script) vm.runInContext(extra_script, ctx);
  ctx.init({});
  while (timers.length) timers.shift()();
  const fire = (type, target, more = {}) => {
    let prevented = false;
    for (const fn of handlers[type] || []) fn(Object.assign({ target, preventDefault() { prevented = true; } }, more));
    return prevented;
  };
  const frames = document.getElementById("frames");
  const frame = (name) => frames.children.find((g) => g.querySelector("title").textContent.startsWith(name + " ("));
  const rect = (name) => frame(name).querySelector("rect");
  return { doc, document, state, fire, frame, rect, ctx };
}

function eq(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

const scenarios = {
  // Input main;foo 3 / main;bar 1, straight, compact.
  interact(svg) {
    const p = load(svg, "file:///img.svg?keep=1");
    const frames = p.document.getElementById("frames");
    eq(p.doc.querySelector("svg").hasAttribute("width"), false, "fluid drawing drops the fixed width");
    eq(frames.getAttribute("width"), "1180", "frames width follows the drawn width");
    eq(p.frame("foo").querySelector("text").textContent, "foo ", "label from the tooltip");

    p.fire("mouseover", p.rect("foo"));
    eq(p.document.getElementById("details").textContent, "Function: foo (3 samples, 75.00%)", "hover details");
    p.fire("mouseout", p.rect("foo"));
    eq(p.document.getElementById("details").textContent, " ", "details cleared");

    p.fire("click", p.rect("foo"));
    eq(p.document.getElementById("unzoom").classList.contains("hide"), false, "Reset Zoom shown");
    eq(p.rect("foo").getAttribute("x"), "0%", "zoomed frame starts at the left");
    eq(p.rect("foo").getAttribute("width"), "100.0000%", "zoomed frame fills the width");
    eq(p.frame("bar").classList.contains("hide"), true, "sibling outside the zoom hidden");
    eq(p.frame("main").classList.contains("parent"), true, "ancestor greyed");
    eq(p.rect("main").getAttribute("width"), "100%", "ancestor spans the width");
    eq(new URL(p.state.href).search, "?keep=1&x=1&y=49", "zoom kept in the URL");

    p.fire("click", p.document.getElementById("unzoom"));
    eq(p.document.getElementById("unzoom").classList.contains("hide"), true, "Reset Zoom hidden again");
    eq(p.rect("foo").getAttribute("x"), "25%", "frame back in place");
    eq(p.rect("foo").getAttribute("width"), "75%", "frame width restored");
    eq(p.frame("bar").classList.contains("hide"), false, "sibling shown again");
    eq(p.frame("main").classList.contains("parent"), false, "ancestor restored");
    eq(new URL(p.state.href).search, "?keep=1", "zoom removed from the URL");

    p.state.prompt = "^foo";
    p.fire("click", p.document.getElementById("search"));
    eq(p.rect("foo").getAttribute("fill"), "rgb(230,0,230)", "match highlighted");
    eq(p.rect("bar").getAttribute("fill") === "rgb(230,0,230)", false, "non-match untouched");
    eq(p.document.getElementById("matched").textContent, "Matched: 75.0%", "matched share");
    eq(p.document.getElementById("search").textContent, "Reset Search", "search button toggles");
    eq(new URL(p.state.href).searchParams.get("s"), "^foo", "search kept in the URL");

    const prevented = p.fire("keydown", p.doc, { keyCode: 114 });
    eq(prevented, true, "F3 handled by the image");
    eq(p.rect("foo").getAttribute("fill") === "rgb(230,0,230)", false, "search reset restores fills");
    eq(p.rect("foo").hasAttribute("fg:orig_fill"), false, "saved fill dropped");
    eq(p.document.getElementById("search").textContent, "Search", "button label restored");
    eq(new URL(p.state.href).searchParams.has("s"), false, "search removed from the URL");

    // Nested matches count once: all, main and foo start at 0 and nest.
    p.state.prompt = "samples";
    p.fire("click", p.document.getElementById("search"));
    eq(p.document.getElementById("matched").textContent, "Matched: 100%", "nested matches counted once");
  },
  restore(svg) {
    const p = load(svg, "file:///img.svg?x=1&y=49&s=foo");
    eq(p.rect("foo").getAttribute("width"), "100.0000%", "zoom restored from the URL");
    eq(p.frame("bar").classList.contains("hide"), true, "zoom restored hides siblings");
    eq(p.document.getElementById("matched").textContent, "Matched: 100%", "search restored from the URL");
  },
  // Root at the top: ancestors are the frames above.
  inverted(svg) {
    const p = load(svg, "file:///img.svg");
    p.fire("click", p.rect("foo"));
    eq(p.frame("main").classList.contains("parent"), true, "ancestor above greyed");
    eq(p.frame("all").classList.contains("parent"), true, "root greyed");
    eq(p.frame("bar").classList.contains("hide"), true, "sibling hidden");
    eq(new URL(p.state.href).search, "?x=1&y=144", "zoom kept in the URL");
  },
  // The timeline images replace zoom() with a function that does nothing.
  zoom_disabled(svg) {
    const p = load(svg, "file:///img.svg", "function zoom(obj) {}");
    p.fire("click", p.rect("foo"));
    eq(p.document.getElementById("unzoom").classList.contains("hide"), true, "no zoom");
    eq(p.rect("foo").getAttribute("x"), "25%", "frames stay put");
  },
};

scenarios[process.argv[3]](fs.readFileSync(process.argv[2], "utf8"));
console.log("ok");
