// The report page's interactive parts for viewing without network access: the two-handle range
// slider above the timelines, and the few calls the page's own script makes of its front-end
// libraries ($(document).ready, $(document).foundation(), $(selector).on), so that script runs
// unchanged.
(function () {
  "use strict";

  var MOVED = "moved.zf.slider";  // the name the page's script listens for

  function numberAttribute(element, name, fallback) {
    var value = parseFloat(element.getAttribute(name));
    return isFinite(value) ? value : fallback;
  }

  function RangeSlider(element) {
    var self = this;
    this.element = element;
    this.min = numberAttribute(element, "data-start", 0);
    this.max = numberAttribute(element, "data-end", 100);
    if (!(this.max > this.min)) this.max = this.min + 1;
    this.step = numberAttribute(element, "data-step", 1);
    if (!(this.step > 0)) this.step = 1;
    this.handles = element.querySelectorAll("[data-slider-handle]");
    this.fill = element.querySelector("[data-slider-fill]");
    this.inputs = element.querySelectorAll("input");
    this.values = [this.snap(numberAttribute(element, "data-initial-start", this.min)),
                   this.snap(numberAttribute(element, "data-initial-end", this.max))];
    if (this.values[1] < this.values[0]) this.values[1] = this.values[0];
    this.dragging = -1;
    this.announcing = false;

    Array.prototype.forEach.call(this.handles, function (handle, i) {
      handle.setAttribute("aria-valuemin", String(self.min));
      handle.setAttribute("aria-valuemax", String(self.max));
      handle.setAttribute("aria-orientation", "horizontal");
      if (self.inputs[i] && self.inputs[i].id) handle.setAttribute("aria-controls", self.inputs[i].id);
      handle.addEventListener("keydown", function (event) { self.onKey(i, event); });
    });
    Array.prototype.forEach.call(this.inputs, function (input, i) {
      input.addEventListener("change", function () {
        var value = parseFloat(input.value);
        if (isFinite(value)) self.set(i, value);
        self.show(i);
      });
    });
    element.addEventListener("pointerdown", function (event) { self.onPointerDown(event); });
    element.addEventListener("pointermove", function (event) {
      if (self.dragging >= 0) self.set(self.dragging, self.valueAt(event.clientX));
    });
    var stop = function () { self.dragging = -1; };
    element.addEventListener("pointerup", stop);
    element.addEventListener("pointercancel", stop);
    element.addEventListener("lostpointercapture", stop);
    this.show(0);
    this.show(1);
  }

  RangeSlider.prototype.snap = function (value) {
    var steps = Math.round((Math.min(Math.max(value, this.min), this.max) - this.min) / this.step);
    // Rounded again so a decimal step does not leave 0.30000000000000004 in the input.
    return Math.min(this.max, parseFloat((this.min + steps * this.step).toFixed(10)));
  };

  RangeSlider.prototype.percent = function (value) {
    return (value - this.min) / (this.max - this.min) * 100;
  };

  // The handle's centre travels from half a handle in from the left end to half a handle in from
  // the right one, so a handle never sticks out of the bar.
  RangeSlider.prototype.valueAt = function (clientX) {
    var bar = this.element.getBoundingClientRect();
    var handle = this.handles[0] ? this.handles[0].getBoundingClientRect().width : 0;
    var travel = bar.width - handle;
    var fraction = travel > 0 ? (clientX - bar.left - handle / 2) / travel : 0;
    return this.snap(this.min + Math.min(Math.max(fraction, 0), 1) * (this.max - this.min));
  };

  RangeSlider.prototype.set = function (i, value) {
    value = this.snap(value);
    // The handles never pass each other.
    value = i === 0 ? Math.min(value, this.values[1]) : Math.max(value, this.values[0]);
    if (value === this.values[i]) return;
    this.values[i] = value;
    this.show(i);
    this.announce();
  };

  RangeSlider.prototype.show = function (i) {
    var value = this.values[i];
    if (this.inputs[i]) this.inputs[i].value = String(value);
    var handle = this.handles[i];
    if (handle) {
      handle.setAttribute("aria-valuenow", String(value));
      handle.style.left = offset(this.percent(value), 0);
    }
    if (this.fill) {
      var start = this.percent(this.values[0]);
      var span = this.percent(this.values[1]) - start;
      this.fill.style.left = offset(start, 0.5);
      this.fill.style.width = offset(span, 0);
    }
  };

  // p% of the bar less p% of one handle, plus `extra` handles.
  function offset(p, extra) {
    return "calc(" + p + "% + " + (extra - p / 100) + " * var(--handle-size, 1.4rem))";
  }

  // At most one notice per frame while a handle is dragged.
  RangeSlider.prototype.announce = function () {
    var self = this;
    if (this.announcing) return;
    this.announcing = true;
    var send = function () {
      self.announcing = false;
      self.element.dispatchEvent(new CustomEvent(MOVED, { detail: { values: self.values.slice() } }));
    };
    if (window.requestAnimationFrame && document.visibilityState !== "hidden") {
      window.requestAnimationFrame(send);
    } else {
      setTimeout(send, 0);
    }
  };

  RangeSlider.prototype.onPointerDown = function (event) {
    if (event.button !== 0) return;
    var i = Array.prototype.indexOf.call(this.handles, event.target);
    var value = this.valueAt(event.clientX);
    if (i < 0) {
      // A press on the bar brings the nearer handle there; from two handles at one spot, the one
      // that can move that way.
      var before = Math.abs(value - this.values[0]);
      var after = Math.abs(value - this.values[1]);
      i = before < after || (before === after && value < this.values[0]) ? 0 : 1;
      this.set(i, value);
    }
    this.dragging = i;
    if (this.handles[i]) this.handles[i].focus({ preventScroll: true });
    if (this.element.setPointerCapture) this.element.setPointerCapture(event.pointerId);
    event.preventDefault();
  };

  RangeSlider.prototype.onKey = function (i, event) {
    var big = (this.max - this.min) / 10;
    var by = {
      ArrowRight: this.step, ArrowUp: this.step, ArrowLeft: -this.step, ArrowDown: -this.step,
      PageUp: big, PageDown: -big
    }[event.key];
    if (by !== undefined) {
      this.set(i, this.values[i] + (event.shiftKey ? by * 10 : by));
    } else if (event.key === "Home") {
      this.set(i, this.min);
    } else if (event.key === "End") {
      this.set(i, this.max);
    } else {
      return;
    }
    event.preventDefault();
  };

  function setUp(root) {
    var sliders = [];
    if (root.matches && root.matches("[data-slider]")) sliders.push(root);
    if (root.querySelectorAll) sliders.push.apply(sliders, root.querySelectorAll("[data-slider]"));
    sliders.forEach(function (element) {
      if (!element.kestrivanSlider) element.kestrivanSlider = new RangeSlider(element);
    });
  }

  function Selection(nodes) {
    this.nodes = nodes;
  }
  Selection.prototype.on = function (type, handler) {
    this.nodes.forEach(function (node) {
      node.addEventListener(type, function (event) { return handler.call(node, event); });
    });
    return this;
  };
  Selection.prototype.ready = function (callback) {
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", function () { callback(); });
    } else {
      setTimeout(callback, 0);
    }
    return this;
  };
  Selection.prototype.foundation = function () {
    this.nodes.forEach(setUp);
    return this;
  };

  if (typeof window.$ === "undefined") {
    window.$ = function (target) {
      if (typeof target === "string") return new Selection(Array.prototype.slice.call(document.querySelectorAll(target)));
      return new Selection(target ? [target] : []);
    };
  }
})();
