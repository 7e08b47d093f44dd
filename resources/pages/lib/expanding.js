// A jQuery plug-in that lets a text area grow with its text, up to a number of lines.
(function ($) {
  'use strict';
  if (!$) return;
  $.fn.expanding = function (options) {
    var maxLines = (options && options.maxLines) || 3;
    return this.each(function () {
      var ta = this;
      function fit() {
        var style = window.getComputedStyle(ta);
        var line = parseFloat(style.lineHeight) || 16;
        ta.style.height = 'auto';
        ta.style.height = Math.min(ta.scrollHeight, line * maxLines) + 'px';
      }
      $(ta).on('input', fit);
      fit();
    });
  };
})(window.jQuery);
