// A small scroll-area helper: native overflow scrolling of one element, with the offsets the
// pages read. Watching the element for changes keeps the cached content height current.
(function () {
  'use strict';
  function IScroll(el, options) {
    this.el = el;
    this.options = options || {};
    this.startY = 0;
    this.y = 0;
    this.contentHeight = el ? el.scrollHeight : 0;
    var self = this;
    if (!el) return;
    el.addEventListener('scroll', function () { self.y = -el.scrollTop; }, {passive: true});
    if (this.options.observe && window.MutationObserver) {
      var pending = false;
      this.observer = new MutationObserver(function () {
        if (pending) return;
        pending = true;
        window.requestAnimationFrame(function () { pending = false; self.refresh(); });
      });
      this.observer.observe(el, {childList: true, subtree: true});
    }
  }
  IScroll.prototype.refresh = function () {
    if (!this.el) return;
    this.contentHeight = this.el.scrollHeight;
    this.y = -this.el.scrollTop;
  };
  IScroll.prototype.scrollTo = function (y) { if (this.el) this.el.scrollTop = -y; this.refresh(); };
  window.IScroll = IScroll;
})();
