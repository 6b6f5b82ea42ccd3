// The interactive behaviour of a flamegraph image: tooltips in the details bar, click to zoom,
// "Reset Zoom", regular-expression search, labels refitted to the drawn width, and the zoom and
// search kept in the page URL. Frame text is only ever read and written through textContent and
// nodeValue, so names in the image cannot turn into markup here.
#include "flamegraph/flamegraph.h"

namespace kestrivan::flamegraph {

namespace {

// init measures "!" and "W" in the first label; if both have the same non-zero width, every label
// is fitted by arithmetic instead of by measuring each candidate. By default labels are cut on the
// left to ".." plus the name's tail. In fluid mode the fixed width is dropped, and labels and the
// right-aligned texts are relaid out on each resize. Zoom works in fg:x/fg:w sample units: frames
// outside the clicked span hide, and the frames upstack whose span covers it widen to 100% and are
// marked parent. Clicking a parent unzooms first. The x, y and s URL parameters replay zoom and
// search on load.
constexpr std::string_view kScript = R"JS(
var details, searchbtn, unzoombtn, matchedtxt, svg, frames, total_samples;
var char_width = 0, searching = false, old_edge = false;

function init(evt) {
    details = document.getElementById("details").firstChild;
    searchbtn = document.getElementById("search");
    unzoombtn = document.getElementById("unzoom");
    matchedtxt = document.getElementById("matched");
    svg = document.getElementsByTagName("svg")[0];
    frames = document.getElementById("frames");
    total_samples = parseInt(frames.getAttribute("total_samples"), 10);
    searching = false;

    // With a monospace font one measured character gives every label width.
    var probe = frames.querySelector("text");
    if (probe) {
        var saved = probe.textContent;
        probe.textContent = "!";
        var narrow = probe.getComputedTextLength();
        probe.textContent = "W";
        var wide = probe.getComputedTextLength();
        probe.textContent = saved;
        char_width = (narrow > 0 && narrow === wide) ? narrow : 0;
    }

    if (fluiddrawing) {
        old_edge = navigator.userAgent.indexOf("Edge/") >= 0;
        svg.removeAttribute("width");
        if (!old_edge) svg.removeAttribute("viewBox");
        var relayout = function() {
            var width = svg.getBoundingClientRect().width;
            if (old_edge) svg.setAttribute("viewBox", "0 0 " + width + " " + svg.getBoundingClientRect().height);
            frames.setAttribute("width", width - 2 * xpad);
            update_text_for_elements(frames.children);
            searchbtn.setAttribute("x", width - xpad);
            matchedtxt.setAttribute("x", width - xpad);
        };
        window.addEventListener("resize", function() { window.requestAnimationFrame(relayout); });
        setTimeout(function() {
            relayout();
            unzoom(true);
            restore_state();
        }, 0);
    } else {
        restore_state();
    }
}

window.addEventListener("click", function(e) {
    var target = find_frame(e.target);
    if (target) {
        if (target.nodeName === "a") {
            if (!e.ctrlKey) return;
            e.preventDefault();
        }
        if (target.classList.contains("parent")) unzoom(true);
        zoom(target);
    } else if (e.target.id === "unzoom") {
        unzoom(false);
    } else if (e.target.id === "search") {
        search_prompt();
    }
}, false);

window.addEventListener("mouseover", function(e) {
    var target = find_frame(e.target);
    if (target) details.nodeValue = nametype + " " + frame_tooltip(target);
}, false);

window.addEventListener("mouseout", function(e) {
    if (find_frame(e.target)) details.nodeValue = " ";
}, false);

window.addEventListener("keydown", function(e) {
    if (e.keyCode === 114 || (e.ctrlKey && e.keyCode === 70)) {
        e.preventDefault();
        search_prompt();
    }
}, false);

// The direct child of #frames that node belongs to, if any.
function find_frame(node) {
    while (node && node.parentNode) {
        if (node.parentNode === frames) return node;
        node = node.parentNode;
    }
    return null;
}

function child(node, name) {
    for (var i = 0; i < node.children.length; i++) {
        if (node.children[i].nodeName === name) return node.children[i];
    }
    return null;
}

function frame_tooltip(node) {
    var title = child(node, "title");
    return title ? title.textContent : "";
}

// The tooltip without its final "(...)" group: the function name, or an overriding title.
function frame_name(node) {
    return frame_tooltip(node).replace(/\([^(]*\)$/, "");
}

function fg(rect, name) {
    return parseInt(rect.getAttribute("fg:" + name), 10);
}

function frames_width() {
    return parseFloat(frames.getAttribute("width"));
}

function update_text(node) {
    var rect = child(node, "rect");
    var text = child(node, "text");
    if (!rect || !text) return;
    var fw = frames_width();
    var available = parseFloat(rect.getAttribute("width")) * fw / 100 - 3;
    var name = frame_name(node);
    text.setAttribute("x", (parseFloat(rect.getAttribute("x")) + 100 * 3 / fw) + "%");

    if (char_width > 0) {
        if (available < 2 * char_width) {
            text.textContent = "";
        } else if (name.length * char_width < available) {
            text.textContent = name;
        } else {
            var keep = Math.max(Math.floor(available / char_width) - 2, 0);
            text.textContent = truncate_text_right
                ? name.substring(0, keep) + ".."
                : ".." + name.substring(name.length - keep);
        }
        return;
    }
    if (available < 2 * fontsize * fontwidth) {
        text.textContent = "";
        return;
    }
    text.textContent = name;
    if (text.getComputedTextLength() < available) return;
    for (var n = name.length - 2; n > 0; n--) {
        text.textContent = truncate_text_right
            ? name.substring(0, n) + ".."
            : ".." + name.substring(name.length - n);
        if (text.getComputedTextLength() < available) return;
    }
    text.textContent = "";
}

function update_text_for_elements(nodes) {
    for (var i = 0; i < nodes.length; i++) update_text(nodes[i]);
}

function set_url_params(set, remove) {
    if (!window.history || !history.replaceState) return;
    try {
        var url = new URL(window.location.href);
        for (var key in set) url.searchParams.set(key, set[key]);
        for (var i = 0; i < remove.length; i++) url.searchParams.delete(remove[i]);
        history.replaceState(null, "", url.toString());
    } catch (err) {
        // A page opened from a file may refuse URL changes; zoom and search still work.
    }
}

function zoom(node) {
    var rect = child(node, "rect");
    var xmin = fg(rect, "x");
    var width = fg(rect, "w");
    if (!(width > 0)) return;
    var xmax = xmin + width;
    var ymin = parseFloat(rect.getAttribute("y"));
    var fw = frames_width();
    unzoombtn.classList.remove("hide");

    var changed = [];
    var all = frames.children;
    for (var i = 0; i < all.length; i++) {
        var e = all[i];
        var r = child(e, "rect");
        var t = child(e, "text");
        if (!r) continue;
        var ex = fg(r, "x");
        var ew = fg(r, "w");
        var ey = parseFloat(r.getAttribute("y"));
        var upstack = inverted ? ey < ymin : ey > ymin;
        if (upstack) {
            if (ex <= xmin && ex + ew >= xmax) {
                e.classList.add("parent");
                r.setAttribute("x", "0%");
                r.setAttribute("width", "100%");
                if (t) t.setAttribute("x", (100 * 3 / fw) + "%");
                changed.push(e);
            } else {
                e.classList.add("hide");
            }
        } else if (ex < xmin || ex >= xmax) {
            e.classList.add("hide");
        } else {
            var x = 100 * (ex - xmin) / width;
            r.setAttribute("x", x + "%");
            r.setAttribute("width", (100 * ew / width).toFixed(4) + "%");
            if (t) t.setAttribute("x", (x + 100 * 3 / fw) + "%");
            changed.push(e);
        }
    }
    update_text_for_elements(changed);
    set_url_params({x: xmin, y: ymin}, []);
}

// keep_url: true while restoring or re-zooming, when the URL must survive.
function unzoom(keep_url) {
    unzoombtn.classList.add("hide");
    var all = frames.children;
    for (var i = 0; i < all.length; i++) {
        var e = all[i];
        var r = child(e, "rect");
        e.classList.remove("parent");
        e.classList.remove("hide");
        if (!r) continue;
        r.setAttribute("x", (100 * fg(r, "x") / total_samples) + "%");
        r.setAttribute("width", (100 * fg(r, "w") / total_samples) + "%");
    }
    update_text_for_elements(all);
    if (!keep_url) set_url_params({}, ["x", "y"]);
}

function search_prompt() {
    if (searching) {
        reset_search();
        return;
    }
    var term = prompt("Enter a search term (regexp allowed, eg: ^ext4_)", "");
    if (term !== null && term !== "") search(term);
}

function reset_search() {
    var all = frames.children;
    for (var i = 0; i < all.length; i++) {
        var r = child(all[i], "rect");
        if (r && r.hasAttribute("fg:orig_fill")) {
            r.setAttribute("fill", r.getAttribute("fg:orig_fill"));
            r.removeAttribute("fg:orig_fill");
        }
    }
    searching = false;
    set_url_params({}, ["s"]);
    searchbtn.classList.remove("show");
    searchbtn.firstChild.nodeValue = "Search";
    matchedtxt.classList.add("hide");
    matchedtxt.firstChild.nodeValue = "";
}

function search(term) {
    var re;
    try {
        re = new RegExp(term);
    } catch (err) {
        return;
    }
    var matches = {};
    var maxwidth = 0;
    var all = frames.children;
    for (var i = 0; i < all.length; i++) {
        var e = all[i];
        if (e.classList.contains("hide") || e.classList.contains("parent")) continue;
        var r = child(e, "rect");
        if (!r) continue;
        var w = fg(r, "w");
        if (w > maxwidth) maxwidth = w;
        if (!re.test(frame_tooltip(e))) continue;
        var x = fg(r, "x");
        if (!r.hasAttribute("fg:orig_fill")) r.setAttribute("fg:orig_fill", r.getAttribute("fill"));
        r.setAttribute("fill", searchcolor);
        if (matches[x] === undefined || w > matches[x]) matches[x] = w;
        searching = true;
    }
    if (!searching) return;
    set_url_params({s: term}, []);
    searchbtn.classList.add("show");
    searchbtn.firstChild.nodeValue = "Reset Search";

    // Nested matches share their parent's span; count each stretch of samples once.
    var starts = Object.keys(matches).map(Number).sort(function(a, b) { return a - b; });
    var count = 0;
    var end = -1;
    for (var k = 0; k < starts.length; k++) {
        if (starts[k] >= end) {
            count += matches[starts[k]];
            end = starts[k] + matches[starts[k]];
        }
    }
    var percent = maxwidth > 0 ? 100 * count / maxwidth : 0;
    matchedtxt.classList.remove("hide");
    matchedtxt.firstChild.nodeValue = "Matched: " + (percent === 100 ? "100" : percent.toFixed(1)) + "%";
}

function restore_state() {
    var params;
    try {
        params = new URL(window.location.href).searchParams;
    } catch (err) {
        return;
    }
    if (params.has("x") && params.has("y")) {
        var x = parseInt(params.get("x"), 10);
        var y = parseFloat(params.get("y"));
        var all = frames.children;
        for (var i = 0; i < all.length; i++) {
            var r = child(all[i], "rect");
            if (r && fg(r, "x") === x && parseFloat(r.getAttribute("y")) === y) {
                zoom(all[i]);
                break;
            }
        }
    }
    if (params.get("s")) search(params.get("s"));
}
)JS";

}  // namespace

// Search tints the matches and saves each original fill in fg:orig_fill for reset. It keeps the
// widest match per start and counts spans in order of start, skipping those that start inside one
// already counted. With matches at 0 (width 50), 10 (width 5) and 60 (width 20), and a widest
// visible frame of 100, that reads Matched: 70.0%.
std::string_view frames_script() noexcept { return kScript; }

}  // namespace kestrivan::flamegraph
