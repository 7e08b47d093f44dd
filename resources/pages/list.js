// The behaviour of both list pages. The native side calls the functions on window with
// JSON-encoded arguments; the page answers through window.LkspReceiver. Names, ids and host names
// only ever enter the document as text or as properties, never as markup or selector text.
(function () {
  'use strict';

  var isRemotePage = false;
  var list = null;        // the local page's "transfer-list"
  var container = null;   // "container" on both pages
  var msgBox = null;
  var itemProto = null;   // an empty item, copied for each new one
  var scroller = null;
  var pointerItem = null; // the item under the pointer at the last context click or move

  // ---- bridge --------------------------------------------------------------------------------

  var nativeReceiver = null;
  var waiting = [];
  function callNative(name, args) {
    if (nativeReceiver) nativeReceiver[name].apply(nativeReceiver, args);
    else waiting.push([name, args]);
  }

  // The native side keeps the selection as it changes, so that its menus never wait for the page.
  var sentSelection = '[]';
  var selectionCheck = false;
  // Whether a batch of changes may have changed the selection: a class written on a selected
  // element or on one that was, or a selected element put in or taken out. The refreshes of a busy
  // tick write hundreds of texts and classes of items nobody selected, and looking the selection
  // up again after each of them walked the whole document.
  function hasSelected(nodes) {
    for (var i = 0; i < nodes.length; i++) {
      var n = nodes[i];
      if (n.nodeType === 1 && (n.classList.contains('selected') || n.getElementsByClassName('selected').length)) return true;
    }
    return false;
  }
  var selectedWord = /(^|\s)selected(\s|$)/;
  function changesSelection(records) {
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      if (r.type === 'attributes') {
        if (r.target.classList.contains('selected') || selectedWord.test(r.oldValue || '')) return true;
      } else if (hasSelected(r.removedNodes) || hasSelected(r.addedNodes)) {
        return true;
      }
    }
    return false;
  }
  function noteSelection() {
    if (selectionCheck) return;
    selectionCheck = true;
    Promise.resolve().then(function () {
      selectionCheck = false;
      var now = window.getSelected();
      if (now === sentSelection) return;
      sentSelection = now;
      callNative('selectionChanged', [isRemotePage ? 'remote' : 'local', now]);
    });
  }

  // Widths of texts already measured: a measurement shapes the text anew each time, and the
  // same names come back at every rebuild and resize. The canvas is one outside the document: a
  // canvas element's measurement first brings the document's style up to date, and the items
  // of a burst, each made or refreshed and then measured, restyled the list once per item.
  var measureCtx = null;
  var widths = new Map();
  function textWidth(s) {
    var w = widths.get(s);
    if (w !== undefined) return w;
    if (!measureCtx) {
      var canvas = typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(1, 1) : document.createElement('canvas');
      measureCtx = canvas.getContext('2d');
      measureCtx.font = '12px Helvetica, "Liberation Sans", "DejaVu Sans", sans-serif';
    }
    w = measureCtx.measureText(s).width;
    if (widths.size >= 4096) widths.clear();
    widths.set(s, w);
    return w;
  }

  // The middle truncation shared with the native side (same steps as its twin).
  function truncateText(s, w) {
    if (typeof s !== 'string') return '';
    if (s.length === 0) return s;
    if (w >= textWidth(s)) return s;
    var m = s, i;
    while (m.length >= 3) {
      i = Math.floor(m.length / 2);
      var c = m.slice(0, i) + '\u2026' + m.slice(i + 1);
      if (textWidth(c) <= w) break;
      m = m.slice(0, i) + m.slice(i + 1);
      if (m.length <= 2) break;
    }
    i = Math.floor(m.length / 2);
    return m.slice(0, i) + '\u2026' + m.slice(i + 1);
  }

  // The eight calls the pages may make, and nothing else.
  window.LkspReceiver = Object.freeze({
    pauseResumeOpenTask: function (id) { callNative('pauseResumeOpenTask', [String(id)]); return 0; },
    removeTask: function (id) { callNative('removeTask', [String(id)]); return 0; },
    shareTask: function (text) { callNative('shareTask', [String(text)]); return 0; },
    renameTask: function (id, text) { callNative('renameTask', [String(id), String(text)]); return 0; },
    openSpeedLimit: function () { callNative('openSpeedLimit', []); return 0; },
    truncateMiddle: function (text, width) { return truncateText(text, Math.floor(Number(width) || 0)); },
    learnMore: function () { callNative('learnMore', []); return 0; },
    connectRemote: function () { callNative('connectRemote', []); return 0; }
  });

  // ---- item parts ----------------------------------------------------------------------------

  function sub(el, name) { return el.getElementsByClassName(name)[0] || null; }

  // Each item keeps its field elements, found once when it is made: a look-up per field of every
  // item made long lists slow to build.
  var fieldNames = ['icon', 'icon-front', 'icon-back', 'display-name', 'metre', 'size-total', 'eta',
                    'size-remain', 'size-detail', 'rate', 'timestamp', 'display-info'];
  var fieldPaths = {}; // field -> child indexes from the item down to it
  var fieldsOf = new WeakMap();
  var namesLeft = new WeakSet(); // names not truncated since they were set
  function part(li, name) {
    var f = fieldsOf.get(li);
    return f ? f[name] : sub(li, name);
  }

  function learnItemShape(template) {
    itemProto = document.createElement('li');
    itemProto.appendChild(template.content.cloneNode(true));
    fieldNames.forEach(function (name) {
      var path = [];
      for (var el = sub(itemProto, name); el !== itemProto; el = el.parentNode)
        path.unshift(Array.prototype.indexOf.call(el.parentNode.children, el));
      fieldPaths[name] = path;
    });
  }
  // Items' timers end with the list's round: a rebuild starts a new one, so a removal, fade or
  // flip begun before it does not reach the rebuilt list, whose items it may have kept.
  var listRound = 0;
  function laterFor(li, ms, fn) {
    var round = listRound;
    setTimeout(function () { if (listRound === round) fn(); }, ms);
  }

  // An item a long rebuild has not made or refilled yet is done first when asked for by id, so
  // that the slices never overwrite what a later call wrote.
  function byId(id) {
    if (typeof id !== 'string' || !id) return null;
    var p = pend, i = p ? p.index.get(id) : undefined;
    if (i !== undefined) {
      processEntry(p, i);
      if (p.els[i] && !p.els[i].isConnected) attachTail(p);
    }
    return document.getElementById(id);
  }
  // A static copy: a live collection re-walks the document after every class change.
  function items() { return Array.prototype.slice.call(document.getElementsByClassName('transfer')); }
  function isShown(li) { return !li.classList.contains('noshow') && !li.classList.contains('hiding'); }
  // The open rename fields: looking for them in the document walked the whole list at every refresh.
  var renameFields = new Set();
  function renaming() {
    renameFields.forEach(function (ta) { if (!ta.isConnected) renameFields.delete(ta); });
    return renameFields.size > 0;
  }

  function iconUrl(path) { return path ? 'lkicon:' + encodeURIComponent(path) : ''; }
  function setIcon(li, path) {
    var front = part(li, 'icon-front').firstElementChild;
    li.setAttribute('icon', path || '');
    if (path) front.src = iconUrl(path); else front.removeAttribute('src');
  }

  // The items whose state may have changed since the last pass of the panel's visibility: only
  // they can change whether they are displayed, unless the panel changed or the list was rebuilt,
  // and the pass looks at them alone. A pass over every item at every refresh made a long list
  // of finished transfers slow down each new one.
  var visibilityDirty = new Set(), visibilityAll = true;
  function stateMayHaveChanged(li) { if (!visibilityAll) visibilityDirty.add(li); }
  function everyVisibilityMayHaveChanged() { visibilityAll = true; visibilityDirty.clear(); }

  function makeItem(id, className) {
    var li = itemProto.cloneNode(true);
    stateMayHaveChanged(li);
    li.id = id;
    li.className = className;
    li.draggable = true;
    var fields = {};
    for (var name in fieldPaths) {
      var el = li, path = fieldPaths[name];
      for (var i = 0; i < path.length; i++) {
        el = el.firstElementChild;
        for (var k = path[i]; k > 0; k--) el = el.nextElementSibling;
      }
      fields[name] = el;
    }
    fieldsOf.set(li, fields);
    return li;
  }

  // An element's one text node takes a new text in place. A new node for each text was a change of
  // the list's children, a record for every watcher of the page and garbage to collect: a busy
  // tick writes hundreds of texts.
  function writeText(el, text) {
    var t = el.firstChild;
    if (text && t && t === el.lastChild && t.nodeType === 3) t.data = text;
    else el.textContent = text;
  }

  function setText(li, name, text) {
    if (text === undefined || text === null) return;
    var el = part(li, name);
    if (el && el.textContent !== text) writeText(el, text);
  }

  function setName(li, name, title) {
    var el = part(li, 'display-name');
    el.setAttribute('fullname', name);
    el.setAttribute('title', title === undefined ? name : title);
    writeText(el, name);
  }

  function setStateClass(li, state) {
    var want = 'transfer-state-' + state;
    if (li.classList.contains(want)) return;
    stateMayHaveChanged(li);
    var drop = [];
    li.classList.forEach(function (c) { if (/^transfer-state-\S+$/i.test(c)) drop.push(c); });
    drop.forEach(function (c) { li.classList.remove(c); });
    li.classList.add(want);
  }

  // A slide still under way when the bar stops sliding is ended: in an item out of sight (whose
  // style is not kept up) it stayed, and the page drew frames for it for many seconds. The bars
  // of one script are ended together when it is done, before anything is drawn, from the
  // document's list of animations: a bar's own list brings the style of its item up to date even
  // out of sight, and a burst that finished a hundred items out of sight restyled each of them
  // (most of a busy tick's time). The document's list leaves items out of sight as they are; in
  // sight, the restyle ends the slide by itself.
  var stoppedMetres = [];
  function endSlides() {
    var metres = new Set();
    stoppedMetres.forEach(function (metre) { if (metre.className === 'metre no-anim') metres.add(metre); });
    stoppedMetres = [];
    if (!metres.size) return;
    document.getAnimations().forEach(function (a) {
      if (a.effect && metres.has(a.effect.target)) a.cancel();
    });
  }

  // metre: {width: "61.800000%" or absent to leave the bar, cmp: D*100/S, noAnim: bool}
  // fromZero: as on a new item, whatever the bar shows now.
  function setMetre(li, m, fromZero) {
    if (!m || typeof m.width !== 'string') return;
    var metre = part(li, 'metre');
    var current = fromZero ? 0 : parseFloat(metre.style.width) || 0;
    var cls = (m.noAnim || current > m.cmp) ? 'metre no-anim' : 'metre with-anim';
    if (metre.className !== cls) {
      if (cls === 'metre no-anim') {
        if (!stoppedMetres.length) queueMicrotask(endSlides);
        stoppedMetres.push(metre);
      }
      metre.className = cls;
    }
    if (metre.style.width !== m.width) metre.style.width = m.width;
  }

  // Measured once a task: reading a width lays the page out, and the calls of one script (the
  // refreshes of a busy second) each laid out the whole list again.
  var measuredWidth = -1;
  function nameWidth() {
    if (measuredWidth >= 0) return measuredWidth;
    var host = list || container;
    var w = host ? host.clientWidth : 0;
    if (!w) w = document.documentElement.clientWidth;
    measuredWidth = Math.max(0, w - 136);
    queueMicrotask(function () { measuredWidth = -1; });
    return measuredWidth;
  }

  // The name shown in width (the full one in its title when shortened); writes only what changed.
  var shownAt = new WeakMap(); // name element -> {width, text} of its last showName
  function showName(el, full, width) {
    namesLeft.delete(el);
    var shown = truncateText(full, Math.floor(width));
    if (shown === full) {
      if (el.hasAttribute('title')) el.removeAttribute('title');
    } else if (el.getAttribute('title') !== full) {
      el.setAttribute('title', full);
    }
    if (el.textContent !== shown) writeText(el, shown);
    shownAt.set(el, {width: width, text: shown});
  }

  // Whether the element still shows full as showName would at width (nothing wrote it since).
  function showsName(el, full, width) {
    var r = shownAt.get(el);
    return !!r && r.width === width && !namesLeft.has(el) && el.getAttribute('fullname') === full &&
           el.textContent === r.text && el.getAttribute('title') === (r.text === full ? null : full);
  }

  // The page's truncation of one name element.
  function truncateMiddle(el, width) {
    if (!el) return;
    var full = el.getAttribute('fullname');
    if (full === null) return;
    showName(el, full, width || el.clientWidth || nameWidth());
  }
  window.truncateMiddle = truncateMiddle;

  function truncateAllAfterRefresh() {
    if (pend) attachTail(pend);
    var w = nameWidth();
    finishWidth = w;
    var names = Array.prototype.slice.call(document.getElementsByClassName('display-name'));
    for (var i = 0; i < names.length; i++) {
      if (names[i].parentNode && names[i].parentNode.getElementsByTagName('textarea').length) continue;
      truncateMiddle(names[i], w);
    }
  }
  window.truncateAllAfterRefresh = truncateAllAfterRefresh;

  // ---- local items ---------------------------------------------------------------------------

  // d: {id, state, type, icon, name, sizeTotal, eta, sizeRemain, sizeDetail, rate, noted (the
  //     rate part holds a P2P row's note), timestamp, metre, hidden, created}; hidden: a created item starts with "noshow"; created: the
  //     transfer's creation time, which places a new item.
  // width 0: the caller truncates every name afterwards; later: finishItem truncates it;
  // renewed: an item kept by a rebuild, its bar set as on a new one.
  function applyLocal(li, d, skipName, width, later, renewed) {
    if (d.name !== undefined && !skipName) {
      var el = part(li, 'display-name');
      if (!width) {
        setName(li, d.name);
      } else if (later) {
        el.setAttribute('fullname', d.name);
        writeText(el, d.name);
        namesLeft.add(el);
      } else {
        // a refresh of an unchanged name at an unchanged width leaves it: shortening it anew
        // measured it at every tick
        if (el.getAttribute('fullname') !== d.name) el.setAttribute('fullname', d.name);
        if (!showsName(el, d.name, width)) showName(el, d.name, width);
      }
    }
    if (d.state) setStateClass(li, d.state);
    setText(li, 'size-total', d.sizeTotal);
    setText(li, 'eta', d.eta);
    setText(li, 'size-remain', d.sizeRemain);
    setText(li, 'size-detail', d.sizeDetail);
    setText(li, 'rate', d.rate);
    if (d.noted !== undefined) li.classList.toggle('transfer-noted', !!d.noted);
    setText(li, 'timestamp', d.timestamp);
    setCause(li, d.cause);
    setMetre(li, d.metre, renewed);
    if (d.icon !== undefined && li.getAttribute('icon') !== d.icon) setIcon(li, d.icon);
  }

  // Why a failed item failed: after "Failed" on its status line, and as the item's tooltip.
  function setCause(li, cause) {
    var info = part(li, 'display-info');
    if (typeof cause === 'string' && cause) {
      if (info.getAttribute('cause') !== cause) info.setAttribute('cause', cause);
      if (li.getAttribute('title') !== cause) li.setAttribute('title', cause);
    } else {
      if (info.hasAttribute('cause')) info.removeAttribute('cause');
      if (li.hasAttribute('title')) li.removeAttribute('title');
    }
  }

  // The list is newest first; items of one creation time (one batch of links) in the order they
  // came, so a new item goes after those of its own time.
  // Answers how many shown items are above it.
  var createdAt = new WeakMap(); // item -> its transfer's creation time
  function insertByCreation(li, created) {
    if (typeof created !== 'number') { list.insertBefore(li, list.firstChild); return 0; }
    createdAt.set(li, created);
    var above = 0;
    for (var c = list.firstElementChild; c; c = c.nextElementSibling) {
      if (!(createdAt.get(c) >= created)) { list.insertBefore(li, c); return above; }
      if (!c.classList.contains('noshow')) above++;
    }
    list.appendChild(li);
    return above;
  }

  // Whether an item with this many shown items above it lies in the window's sight. Read from
  // what layout left, never from layout itself: a burst of new items would lay the list out at
  // each of them.
  function inSight(above) {
    var top = above * 58, scrolled = scroller ? -scroller.y : 0;
    return top + 58 > scrolled && top < scrolled + (window.innerHeight || 600);
  }

  // ---- the drawn part of a long list ---------------------------------------------------------

  // Only the displayed items in and around the view are drawn. Every other one is left out of
  // layout (attribute "far") and the list's padding stands in for it, one row high each, so the
  // scroll height and each drawn item's place are those of the whole list. With every item drawn,
  // each frame (a roll-in, a bar's slide, a scroll) cost the engine the whole list's layout.
  var kRow = 58;
  var kAround = 30; // rows drawn beyond each edge of the view
  var area = null;  // "body", the list's scrolling area
  var viewHeight = 0; // the area's, read again after a resize
  var drawnDirty = false;
  function drawnMayHaveChanged() {
    if (drawnDirty || !list) return;
    drawnDirty = true;
    requestAnimationFrame(placeDrawn);
  }

  // Changes of the list's children, or of whether one takes a row, move the drawn part.
  var noshowWord = /(^|\s)noshow(\s|$)/;
  function movesDrawn(records) {
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      if (r.type === 'childList') { if (r.target === list) return true; continue; }
      if (r.target.parentNode === list &&
          noshowWord.test(r.oldValue || '') !== r.target.classList.contains('noshow')) return true;
    }
    return false;
  }

  function setFar(li, far) {
    if (far === li.hasAttribute('far')) return;
    if (far) li.setAttribute('far', ''); else li.removeAttribute('far');
  }

  function placeDrawn() {
    drawnDirty = false;
    if (!list || !area) return;
    // from what the last scroll and resize left: reading the area's layout here laid out every
    // row a burst had just put in, before it was left out
    var top = scroller ? -scroller.y : area.scrollTop;
    var h = viewHeight || (viewHeight = area.clientHeight) || window.innerHeight || 600;
    var from = Math.floor(top / kRow) - kAround, to = Math.ceil((top + h) / kRow) + kAround;
    // An item with an open rename field stays drawn wherever it is: left out of layout, the field
    // lost the keys, and losing them commits a rename, so a scroll renamed the file to whatever
    // was typed so far. Drawn off its row, out of sight beside the rows drawn around the view, it
    // takes its own row's height out of the padding.
    var editing = null;
    if (renaming()) {
      editing = new Set();
      renameFields.forEach(function (ta) { var li = ta.closest('li.transfer'); if (li) editing.add(li); });
    }
    var k = 0, above = 0, below = 0;
    for (var c = list.firstElementChild; c; c = c.nextElementSibling) {
      if (c.classList.contains('noshow')) { setFar(c, false); continue; }
      var far = (k < from || k >= to) && !(editing && editing.has(c));
      setFar(c, far);
      if (far && k < from) above++;
      else if (far) below++;
      k++;
    }
    var padTop = above ? above * kRow + 'px' : '', padBottom = below ? below * kRow + 'px' : '';
    if (list.style.paddingTop !== padTop) list.style.paddingTop = padTop;
    if (list.style.paddingBottom !== padBottom) list.style.paddingBottom = padBottom;
  }

  // Which displayed item li is, from the top; -1 when it takes no row.
  function rowOf(li) {
    var k = 0;
    for (var c = list.firstElementChild; c; c = c.nextElementSibling) {
      if (c === li) return c.classList.contains('noshow') ? -1 : k;
      if (!c.classList.contains('noshow')) k++;
    }
    return -1;
  }

  function createLocal(d, iconLater) {
    var li = makeItem(d.id, 'transfer transfer-state-' + d.state + (d.hidden ? ' noshow' : ''));
    if (typeof d.created === 'number') createdAt.set(li, d.created);
    li.setAttribute('type', d.type || '');
    if (iconLater) li.setAttribute('icon', d.icon || ''); else setIcon(li, d.icon);
    return li;
  }

  // The width the names of items made later are shortened to (a resize changes it).
  var finishWidth = 0;

  // Names are shortened and icons started once an item is in the list.
  function finishItem(li) {
    if (!li.parentNode) return;
    var f = fieldsOf.get(li), el = f['display-name'];
    var full = el.getAttribute('fullname');
    var editing = el.nextElementSibling && el.nextElementSibling.tagName === 'TEXTAREA'; // an open rename
    if (full !== null && namesLeft.has(el) && !editing) showName(el, full, finishWidth);
    var icon = li.getAttribute('icon'), img = f['icon-front'].firstElementChild;
    if (icon && !img.hasAttribute('src')) img.src = iconUrl(icon);
  }

  // Refreshes a batch of items; missing ones are made unless noCreation, on top or at the bottom.
  // Items of the search panel are only made, never refreshed.
  function updateItems(batch, noCreation, atTop, truncateLater) {
    if (!list || !Array.isArray(batch)) return;
    var skipName = renaming();
    var searching = list.getAttribute('panel') === 'search';
    var fresh = document.createDocumentFragment();
    var width = truncateLater ? 0 : (nameWidth() || 1);
    for (var i = 0; i < batch.length; i++) {
      var d = batch[i];
      if (!d || typeof d.id !== 'string' || !d.id) continue;
      if (pend && refreshPending(pend, d)) continue;
      var li = byId(d.id);
      if (!li) {
        if (noCreation) continue;
        li = createLocal(d);
        if (atTop) insertByCreation(li, d.created); else fresh.appendChild(li);
      } else if (searching) {
        continue;
      }
      applyLocal(li, d, skipName, width);
    }
    if (fresh.firstChild) list.appendChild(fresh);
  }
  window.updateItems = updateItems;

  // A kept item is put back as a new one for d would be: nothing of its past (selection, a removal
  // or fade under way, an open rename, a flip, a field d leaves out) carries into the rebuilt list.
  // Only what differs is written: each write is a style change on the next frame.
  // Its class first, for every kept item at once: visibility and selection are right at once.
  function renewClass(li, d) {
    var hideAfter = d.hidden && isShown(li);
    if (hideAfter) hideLater.push(li);
    var cls = 'transfer transfer-state-' + d.state + (d.noted ? ' transfer-noted' : '') + (d.hidden && !hideAfter ? ' noshow' : '');
    if (li.className !== cls) { li.className = cls; stateMayHaveChanged(li); }
  }

  // Then its fields; its name is left when it already shows d's name at width.
  var textFields = {'size-total': 'sizeTotal', eta: 'eta', 'size-remain': 'sizeRemain', 'size-detail': 'sizeDetail',
                    rate: 'rate', timestamp: 'timestamp'};
  function renewFields(li, d, width) {
    if (li.getAttribute('type') !== (d.type || '')) li.setAttribute('type', d.type || '');
    var f = fieldsOf.get(li);
    for (var name in textFields) if (d[textFields[name]] === undefined) setText(li, name, '');
    if (f.icon.className !== 'icon') f.icon.className = 'icon';
    if (!d.metre || typeof d.metre.width !== 'string') {
      if (f.metre.className !== 'metre no-anim') f.metre.className = 'metre no-anim';
      if (f.metre.hasAttribute('style')) f.metre.removeAttribute('style');
    }
    var back = f['icon-back'].firstElementChild;
    if (back.hasAttribute('src')) back.removeAttribute('src');
    var icon = d.icon || '';
    if (li.getAttribute('icon') !== icon) {
      li.setAttribute('icon', icon);
      f['icon-front'].firstElementChild.removeAttribute('src');
    }
    var el = f['display-name'];
    if (d.name === undefined || showsName(el, d.name, width)) return;
    el.setAttribute('fullname', d.name);
    if (el.hasAttribute('title')) el.removeAttribute('title');
    writeText(el, d.name);
    namesLeft.add(el);
  }

  // Kept items in sight that the rebuild hides: hiding them and showing them again in one script
  // restyled the whole list. They are hidden at the end of the script, unless the visibility
  // refresh that follows a rebuild has settled them first.
  var hideLater = [];
  function hideKept() {
    var kept = hideLater;
    hideLater = [];
    kept.forEach(function (li) { li.classList.add('noshow'); });
  }

  // A long rebuild does before its first frame only what can be seen: the kept items put in order
  // with their classes, and the first screenful of the panel's items. The rest (new items, the
  // fields of kept ones) follows in short slices. Building thousands of items before the first
  // frame is what made a start or a panel switch slow. Until the slices end, `pend` knows the
  // items not made yet, so that nothing makes them twice, misses them or refreshes them stale.
  var kAllAtOnce = 200;
  var pend = null; // {entries, kept, els, done, index: id -> entry, left, late, placedTo, tail}
  // New items at the end are made out of the document and come in by thousands: every insertion
  // lays the whole list out again on the next frame.
  var kTailChunk = 2000;
  var shownSince = false; // the panel's visibility was applied since the rebuild

  function wantedIn(panel, state) {
    return panel !== 'search' && (panel === 'all' || (panel === 'finish') === (state === 'finished'));
  }

  function screenful() {
    var area = document.getElementById('body');
    var h = (area && area.clientHeight) || document.documentElement.clientHeight || 600;
    return Math.ceil(h / 58) + 4;
  }

  function attachTail(p) {
    if (p.tail && p.tail.firstChild) list.appendChild(p.tail);
    p.tailCount = 0;
  }

  // In the list after the nearest entry before it that is there, else before the nearest after it.
  function placeEntry(p, i, li) {
    var k, e;
    if (p.late && i > p.placedTo) {
      (p.tail = p.tail || document.createDocumentFragment()).appendChild(li);
      p.placedTo = i;
      if (++p.tailCount >= kTailChunk) attachTail(p);
      return;
    }
    attachTail(p);
    p.placedTo = Math.max(p.placedTo, i);
    for (k = i - 1; k >= 0; k--)
      if ((e = p.els[k]) && e.parentNode === list) { list.insertBefore(li, e.nextSibling); return; }
    for (k = i + 1; k < p.els.length; k++)
      if ((e = p.els[k]) && e.parentNode === list) { list.insertBefore(li, e); return; }
    list.appendChild(li);
  }

  // Makes or refills entry i once.
  function processEntry(p, i) {
    if (p.done[i]) return;
    p.done[i] = 1;
    doEntry(p, i);
    if (--p.left === 0) {
      attachTail(p);
      if (pend === p) pend = null;
    }
  }

  function doEntry(p, i) {
    var d = p.entries[i], li = p.kept[i];
    if (!d) return;
    if (li) {
      if (li.parentNode !== list) return;
      renewFields(li, d, finishWidth);
      applyLocal(li, d, true, finishWidth, true, true);
    } else {
      li = createLocal(d, true);
      applyLocal(li, d, false, finishWidth, true);
      // made after the rebuild's script: as the panel's visibility left the items made in it
      if (p.late && !(shownSince && wantedIn(list.getAttribute('panel'), d.state))) li.classList.add('noshow');
      else if (p.late) li.classList.remove('noshow');
      p.els[i] = li;
      placeEntry(p, i, li);
    }
    finishItem(li);
  }

  // A refresh of an item not made or refilled yet replaces its record; true when it was one.
  function refreshPending(p, d) {
    var i = p.index.get(d.id);
    if (i === undefined || p.done[i] || !p.entries[i]) return false;
    p.entries[i] = Object.assign({}, d, {hidden: p.entries[i].hidden});
    return !p.kept[i];
  }

  function dropPending(p, id) {
    var i = p.index.get(id);
    if (i === undefined || p.done[i]) return false;
    p.entries[i] = null;
    processEntry(p, i);
    return !p.kept[i];
  }

  function flushPending() {
    var p = pend;
    for (var i = 0; p && i < p.entries.length; i++) processEntry(p, i);
  }

  // The slices start after the first frame (or after a second, as a page out of sight draws none);
  // each is short enough for a click or a key to wait unnoticed, and long enough that the frames
  // between them do not add up.
  function sliceLater(p) {
    var next = 0, started = false;
    function slice() {
      // a page out of sight gets a timer about once a second: it does more in each
      var end = performance.now() + (document.hidden ? 250 : 40);
      while (pend === p && performance.now() < end)
        for (var k = 0; k < 25 && next < p.entries.length; k++) processEntry(p, next++);
      if (pend === p) setTimeout(slice, 0);
    }
    function start() {
      if (started) return;
      started = true;
      setTimeout(slice, 0);
    }
    requestAnimationFrame(start);
    setTimeout(start, 1000);
  }
  window.listPendingCount = function () { return pend ? pend.left : 0; };

  // Hidden items: the elements already in the list are kept, refilled and moved into the new
  // order; only the difference is made or removed.
  function rebuildHidden(batch) {
    var entries = [], index = new Map(), i, li;
    for (i = 0; i < batch.length; i++) {
      var d = batch[i];
      if (!d || typeof d.id !== 'string' || !d.id || index.has(d.id)) continue;
      index.set(d.id, entries.length);
      entries.push(d);
    }
    var n = entries.length, kept = new Array(n), keptSet = new Set();
    for (i = 0; i < n; i++) {
      li = document.getElementById(entries[i].id);
      if (li && li.parentNode === list && fieldsOf.has(li)) { kept[i] = li; keptSet.add(li); }
    }
    for (var c = list.firstChild; c;) {
      var next = c.nextSibling;
      if (!keptSet.has(c)) list.removeChild(c);
      c = next;
    }
    var open = list.getElementsByTagName('textarea');
    while (open.length) open[0].remove();
    // kept ones move only when out of place
    var at = list.firstChild;
    for (i = 0; i < n; i++) {
      if (!(li = kept[i])) continue;
      renewClass(li, entries[i]);
      if (li === at) at = at.nextSibling; else list.insertBefore(li, at);
    }
    var p = {entries: entries, kept: kept, els: kept.slice(), done: new Uint8Array(n), index: index, left: n, late: false,
             placedTo: -1, tail: null, tailCount: 0};
    for (i = n - 1; i >= 0 && p.placedTo < 0; i--) if (kept[i]) p.placedTo = i;
    pend = n ? p : null;
    var all = n <= kAllAtOnce, panel = list.getAttribute('panel'), budget = all ? n : screenful(), made = 0;
    for (i = 0; i < n && made < budget; i++) {
      if (!all && !wantedIn(panel, entries[i].state)) continue;
      processEntry(p, i);
      made++;
    }
    p.late = true;
    if (pend === p) sliceLater(p);
  }

  // The whole list at once, in the given order.
  window.rebuildList = function (batch) {
    if (!list) return;
    pointerItem = null;
    listRound++;
    pend = null;
    shownSince = false;
    everyVisibilityMayHaveChanged();
    hideKept();
    // Hidden items leave the layout as the empty list has it: the names' width is read before
    // they come in, not after, which would lay out every one of them.
    var allHidden = Array.isArray(batch) && batch.every(function (d) { return !d || d.hidden; });
    if (allHidden) {
      finishWidth = nameWidth() || 1;
      rebuildHidden(batch);
      if (hideLater.length) Promise.resolve().then(hideKept);
    } else {
      list.textContent = '';
      updateItems(batch, false, false, true);
      truncateAllAfterRefresh();
    }
  };

  // The whole of a long first list, whose first screenful came just before: after the frame that
  // draws that, the batch's text is read and the list rebuilt over it. A rebuild in between is
  // newer and this one is dropped.
  window.rebuildListAfterFrame = function (json, remoteCount) {
    var round = listRound, done = false;
    function run() {
      if (done) return;
      done = true;
      if (round !== listRound) return;
      window.rebuildList(JSON.parse(json)[0]);
      window.updateTransfersVisibility();
      window.updateMsgBoxVisibility(remoteCount);
    }
    requestAnimationFrame(function () { setTimeout(run, 0); });
    setTimeout(run, 1000); // a page out of sight draws no frame
  };

  // Search hits appended together; they are displayed at once.
  window.appendSearchResults = function (batch, clearFirst) {
    if (!list) return;
    // the end of a search lists the hits again in a new order: the ones chosen stay chosen
    var chosen = new Set();
    everyVisibilityMayHaveChanged();
    if (clearFirst) {
      selectedItems().forEach(function (li) { chosen.add(li.id); });
      pend = null;
      list.textContent = '';
    }
    var fresh = document.createDocumentFragment();
    batch.forEach(function (d) {
      if (byId(d.id)) return;
      var li = createLocal(d);
      if (chosen.has(d.id)) li.classList.add('selected');
      setName(li, d.name);
      part(li, 'display-name').textContent = d.shownName;
      setText(li, 'size-total', d.sizeTotal);
      fresh.appendChild(li);
    });
    list.appendChild(fresh);
  };

  window.addNewTransfer = function (id, stateClass, name, icon, type, created) {
    if (!list || byId(id)) return;
    var li = makeItem(id, 'transfer ' + stateClass);
    li.setAttribute('type', type || '');
    setIcon(li, icon);
    setName(li, name);
    // Only an item that comes into sight rolls in: a page's hundred links at once ran a hundred
    // animations below the window, each laying out the whole list at every frame.
    if (inSight(insertByCreation(li, created))) {
      li.classList.add('rolling-in');
      laterFor(li, 500, function () { li.classList.remove('rolling-in'); });
    }
    msgBox.className = 'hidden';
    // the list's name width, not the element's: reading that laid the page out at every new item
    truncateMiddle(part(li, 'display-name'), nameWidth());
  };

  window.removeTransfer = function (id) {
    if (pend && dropPending(pend, id)) return;
    var li = byId(id);
    if (!li || !li.classList.contains('transfer')) return;
    if (li.classList.contains('noshow')) { li.remove(); return; }
    li.classList.add('removed');
    laterFor(li, 400, function () {
      if (!li.parentNode) return;
      var group = li.parentNode;
      li.remove();
      if (isRemotePage && group.classList.contains('remote-host') &&
          group.getElementsByClassName('transfer').length === 0) group.remove();
      window.updateMsgBoxVisibility(1);
    });
  };

  window.flipIcon = function (id, icon) {
    var li = byId(id);
    if (!li) return;
    var box = part(li, 'icon');
    var back = part(li, 'icon-back').firstElementChild;
    if (icon) back.src = iconUrl(icon);
    box.classList.remove('flip-in');
    box.classList.add('flip-out');
    laterFor(li, 200, function () {
      setIcon(li, icon);
      box.classList.remove('flip-out');
      box.classList.add('flip-in');
      laterFor(li, 200, function () { box.classList.remove('flip-in'); });
    });
  };

  window.replaceTorrentFileWithP2PTransfer = function (oldId, newId, name, icon, size) {
    var li = byId(oldId);
    if (!li) return;
    stateMayHaveChanged(li);
    li.id = newId;
    if (!size) {
      li.className = 'transfer transfer-state-init';
    } else {
      li.className = 'transfer remote-transfer remote-state-active';
      setText(li, 'size-total', size);
      setText(li, 'rate', 'Downloading');
    }
    setName(li, name);
    window.flipIcon(newId, icon);
    truncateMiddle(part(li, 'display-name'));
  };

  // ---- remote items --------------------------------------------------------------------------

  // d: {id, state, name, shownName, url, icon, sizeText, rate}
  function fillRemote(li, d) {
    li.className = 'transfer remote-transfer remote-state-' + d.state;
    if (d.selected) li.classList.add('selected');
    var el = part(li, 'display-name');
    el.setAttribute('fullname', d.name);
    el.setAttribute('title', d.url);
    el.textContent = d.shownName;
    setText(li, 'size-total', d.sizeText);
    setText(li, 'rate', d.rate);
  }

  function hostGroup(serial, hostName, atTop) {
    var groups = container.getElementsByClassName('remote-host');
    for (var i = 0; i < groups.length; i++) if (groups[i].id === serial) return groups[i];
    var ul = document.createElement('ul');
    ul.className = 'remote-host';
    ul.id = serial;
    var lh = document.createElement('lh');
    lh.className = 'remote-hostname';
    lh.textContent = hostName;
    ul.appendChild(lh);
    if (atTop) container.insertBefore(ul, container.firstChild); else container.appendChild(ul);
    return ul;
  }

  // groups: [{serial, hostName, items: [d...]}] in the order to show
  window.rebuildRemote = function (groups) {
    if (!isRemotePage) return;
    container.textContent = '';
    var fresh = document.createDocumentFragment();
    groups.forEach(function (g) {
      var ul = document.createElement('ul');
      ul.className = 'remote-host';
      ul.id = g.serial;
      var lh = document.createElement('lh');
      lh.className = 'remote-hostname';
      lh.textContent = g.hostName;
      ul.appendChild(lh);
      g.items.forEach(function (d) {
        var li = makeItem(d.id, '');
        setIcon(li, d.icon);
        fillRemote(li, d);
        ul.appendChild(li);
      });
      fresh.appendChild(ul);
    });
    container.appendChild(fresh);
    if (groups.length) msgBox.className = 'hidden';
  };

  window.addNewRemoteTransfer = function (id, state, name, icon, serial, hostName) {
    if (!isRemotePage || byId(id)) return;
    var ul = hostGroup(serial, hostName, true);
    var li = makeItem(id, '');
    setIcon(li, icon);
    fillRemote(li, {state: state, name: name, shownName: name, url: name,
                    sizeText: 'Unknown', rate: state === 'x-init' ? 'Requesting' : 'Unknown'});
    var header = ul.getElementsByClassName('remote-hostname')[0];
    ul.insertBefore(li, header ? header.nextSibling : ul.firstChild);
    msgBox.className = 'hidden';
  };

  // Refills an item and flips its icon when it changed.
  window.updateRemoteItem = function (d) {
    var li = byId(d.id);
    if (!li || !li.classList.contains('remote-transfer')) return;
    var old = li.getAttribute('icon') || '';
    d.selected = li.classList.contains('selected');
    fillRemote(li, d);
    if (d.icon && d.icon !== old) window.flipIcon(d.id, d.icon);
  };

  window.removeHostGroup = function (serial) {
    var groups = container ? container.getElementsByClassName('remote-host') : [];
    for (var i = 0; i < groups.length; i++) if (groups[i].id === serial) { groups[i].remove(); return; }
  };

  window.getAllRemote = function (complete) {
    var ids = [];
    var all = items();
    for (var i = 0; i < all.length; i++)
      if (!complete || all[i].classList.contains('remote-state-finished')) ids.push(all[i].id);
    return JSON.stringify(ids);
  };

  // ---- selection -----------------------------------------------------------------------------

  function selectedItems() { return Array.prototype.slice.call(document.querySelectorAll('li.transfer.selected')); }
  window.selectedTaskCount = function () { return selectedItems().length; };
  window.getSelected = function () { return JSON.stringify(selectedItems().map(function (li) { return li.id; })); };

  function commitOpenRename() {
    var open = document.getElementsByTagName('textarea');
    if (open.length) commitRename(open[0]);
  }

  function onlySelected(li) {
    var sel = selectedItems();
    return sel.length === 1 && sel[0] === li;
  }

  function selectTask(id, ev) {
    var li = byId(id);
    if (!li || !list) return;
    ev = ev || {};
    commitOpenRename();
    var anchorId = list.getAttribute('last-select-point');
    if (ev.ctrlKey || ev.metaKey) {
      li.classList.toggle('selected');
    } else if (ev.shiftKey && !onlySelected(li)) {
      flushPending();
      var shown = items().filter(isShown);
      var ci = shown.indexOf(li);
      var anchor = byId(anchorId);
      var ai = anchor ? shown.indexOf(anchor) : -1;
      if (ai < 0) {
        li.classList.add('selected');
      } else {
        var anchorWasSelected = anchor.classList.contains('selected');
        var step = ai >= ci ? 1 : -1;
        for (var k = ci; k !== ai + step; k += step) shown[k].classList.add('selected');
        if (!anchorWasSelected) {
          for (k = ai + step; k >= 0 && k < shown.length && !shown[k].classList.contains('selected'); k += step)
            shown[k].classList.add('selected');
        }
      }
    } else if (onlySelected(li)) {
      li.classList.remove('selected');
    } else {
      selectedItems().forEach(function (o) { o.classList.remove('selected'); });
      li.classList.add('selected');
    }
    list.setAttribute('last-select-point', li.id);
  }
  window.selectTask = selectTask;

  function selectRemoteTask(id, ev) {
    var li = byId(id);
    if (!li) return;
    ev = ev || {};
    if (ev.ctrlKey || ev.metaKey) li.classList.toggle('selected');
    else if (onlySelected(li)) li.classList.remove('selected');
    else {
      selectedItems().forEach(function (o) { o.classList.remove('selected'); });
      li.classList.add('selected');
    }
    container.setAttribute('last-select-point', li.id);
  }
  window.selectRemoteTask = selectRemoteTask;

  window.rightClickTask = function () {
    var li = pointerItem;
    if (!li || !li.parentNode || li.classList.contains('selected')) return;
    selectedItems().forEach(function (o) { o.classList.remove('selected'); });
    li.classList.add('selected');
    if (list) list.setAttribute('last-select-point', li.id);
  };

  // ---- inline rename -------------------------------------------------------------------------

  function canRename(li) {
    if (isRemotePage) return false;
    var full = part(li, 'display-name').getAttribute('fullname') || '';
    if (full.indexOf('Updating P2P Module...') >= 0) return false;
    var type = li.getAttribute('type');
    if (type === 'bt') return false;
    if (type === 'ed2k' && !li.classList.contains('transfer-state-active') &&
        !li.classList.contains('transfer-state-finished')) return false;
    return true;
  }

  function startRename(li) {
    var nameEl = part(li, 'display-name');
    var full = nameEl.getAttribute('fullname') || '';
    var ta = document.createElement('textarea');
    renameFields.add(ta);
    ta.className = 'edit-display-name';
    ta.setAttribute('name', 'edit-display-name');
    ta.rows = 1;
    ta.value = full;
    nameEl.parentNode.insertBefore(ta, nameEl.nextSibling);
    if (window.jQuery && jQuery.fn.expanding) jQuery(ta).expanding({maxLines: 3});
    ta.focus();
    selectStem(ta);
    ta.addEventListener('keydown', function (ev) {
      if (ev.key === 'Escape') { ev.preventDefault(); cancelRename(ta); }
      else if (ev.key === 'Enter') { ev.preventDefault(); commitRename(ta); }
    });
    ta.addEventListener('blur', function () { commitRename(ta); });
  }

  function selectStem(ta) {
    var dot = ta.value.lastIndexOf('.');
    ta.setSelectionRange(0, dot > 0 ? dot : ta.value.length);
  }

  function removeRefusals(li) {
    var notes = li.getElementsByClassName('rename-refusal');
    while (notes.length) notes[0].remove();
  }

  function cancelRename(ta) {
    if (ta.committed) return;
    ta.committed = true;
    var li = ta.closest('li.transfer');
    ta.remove();
    if (li) { removeRefusals(li); truncateMiddle(part(li, 'display-name')); }
  }

  // The field stays until the native side answers with finishRename.
  function commitRename(ta) {
    if (ta.committed) return;
    ta.committed = true;
    ta.readOnly = true;
    var li = ta.closest('li.transfer');
    if (li) window.LkspReceiver.renameTask(li.id, ta.value);
  }

  window.finishRename = function (id, name) {
    var li = byId(id);
    if (!li) return;
    var fields = li.getElementsByTagName('textarea');
    while (fields.length) fields[0].remove();
    removeRefusals(li);
    if (typeof name === 'string') {
      part(li, 'display-name').textContent = name;
      truncateMiddle(part(li, 'display-name'));
    }
  };

  // A name the window refused: the field stays open with the old name and says why under it.
  window.refuseRename = function (id, name, why) {
    var li = byId(id);
    var ta = li && li.getElementsByTagName('textarea')[0];
    if (!ta) { window.finishRename(id, name); return; }
    removeRefusals(li);
    var note = document.createElement('div');
    note.className = 'rename-refusal';
    note.setAttribute('name', 'rename-refusal');
    note.textContent = why;
    ta.parentNode.insertBefore(note, ta.nextSibling);
    ta.value = name;
    ta.readOnly = false;
    ta.committed = false;
    ta.focus();
    selectStem(ta);
  };

  // The selected item's rename, as the window's Rename command asks for it.
  window.renameSelected = function () {
    var sel = selectedItems();
    if (sel.length !== 1 || !canRename(sel[0]) || sel[0].getElementsByTagName('textarea').length) return;
    commitOpenRename();
    bringIntoSight(sel[0]); // scrolled away, it comes back to be renamed in sight
    startRename(sel[0]);
  };

  // ---- keys ----------------------------------------------------------------------------------

  // Moves the selection (with extend, stretches it from where it began) to the item step away
  // from the last one reached, among the items the panel shows; the item is scrolled into sight.
  function moveSelection(step, extend) {
    var host = list || container;
    if (!host) return;
    flushPending();
    var shown = items().filter(isShown);
    if (!shown.length) return;
    var anchor = byId(host.getAttribute('last-select-point'));
    var cursor = byId(host.getAttribute('key-point')) || anchor;
    var i = cursor ? shown.indexOf(cursor) : -1;
    var j = i < 0 ? (step > 0 ? 0 : shown.length - 1) : Math.max(0, Math.min(shown.length - 1, i + step));
    var a = anchor ? shown.indexOf(anchor) : -1;
    if (extend && a >= 0) {
      var lo = Math.min(a, j), hi = Math.max(a, j);
      shown.forEach(function (li, k) { li.classList.toggle('selected', k >= lo && k <= hi); });
    } else {
      commitOpenRename();
      selectedItems().forEach(function (o) { if (o !== shown[j]) o.classList.remove('selected'); });
      shown[j].classList.add('selected');
      host.setAttribute('last-select-point', shown[j].id);
    }
    host.setAttribute('key-point', shown[j].id);
    bringIntoSight(shown[j]);
  }

  function bringIntoSight(li) {
    if (list && area && li.hasAttribute('far')) {
      // an item left undrawn has no place to scroll to: the view goes to its row, drawn now
      var row = rowOf(li);
      if (row >= 0) area.scrollTop = Math.max(0, row * kRow - Math.floor((area.clientHeight - kRow) / 2));
      if (scroller) scroller.refresh();
      placeDrawn();
    }
    li.scrollIntoView({block: 'nearest'});
    if (scroller) scroller.refresh();
  }

  function selectAll() {
    flushPending();
    items().forEach(function (li) { if (isShown(li)) li.classList.add('selected'); });
  }

  // A finished item opens the way a click on its button opens it.
  function openFinished(li) {
    if (li && li.classList.contains('transfer-state-finished')) window.LkspReceiver.pauseResumeOpenTask(li.id);
  }

  var scrollKeys = {
    Home: function () { return 0; },
    End: function (a) { return a.scrollHeight; },
    PageUp: function (a) { return a.scrollTop - Math.max(kRow, a.clientHeight - kRow); },
    PageDown: function (a) { return a.scrollTop + Math.max(kRow, a.clientHeight - kRow); }
  };

  function onKey(ev) {
    var t = ev.target;
    if (t instanceof Element && t.closest('textarea, input')) return;
    var ctrl = ev.ctrlKey || ev.metaKey;
    if (ctrl && !ev.altKey && !ev.shiftKey && (ev.key === 'a' || ev.key === 'A')) {
      ev.preventDefault();
      selectAll();
      return;
    }
    if ((ev.key === 'ArrowDown' || ev.key === 'ArrowUp') && !ev.altKey) {
      ev.preventDefault();
      moveSelection(ev.key === 'ArrowDown' ? 1 : -1, ev.shiftKey);
      return;
    }
    if (ctrl || ev.altKey || ev.shiftKey) return;
    if (list && area && scrollKeys[ev.key]) {
      // The page scrolls its list itself: the engine scrolls the area around the row last
      // clicked, and a row of a long list that left the drawn part has none.
      ev.preventDefault();
      area.scrollTop = scrollKeys[ev.key](area);
      return;
    }
    var sel = selectedItems();
    if (ev.key === 'Delete') {
      ev.preventDefault();
      // each through the question its remove button asks
      sel.forEach(function (li) { window.LkspReceiver.removeTask(li.id); });
    } else if (ev.key === 'Enter') {
      ev.preventDefault();
      if (sel.length === 1) openFinished(sel[0]);
    } else if (ev.key === 'F2') {
      ev.preventDefault();
      window.renameSelected();
    }
  }

  function onDoubleClick(ev) {
    var t = ev.target;
    if (!(t instanceof Element) || t.closest('.context-buttons')) return;
    var li = t.closest('li.transfer');
    if (!li || !li.classList.contains('transfer-state-finished') || isRemotePage) return;
    // the second click of the pair opened the name's rename: a double-click opens instead
    var open = li.getElementsByTagName('textarea');
    if (open.length) cancelRename(open[0]);
    openFinished(li);
  }

  // ---- panels and messages -------------------------------------------------------------------

  var panelNames = {101: 'all', 102: 'down', 104: 'finish', 105: 'search'};
  window.updatePanel = function (n) {
    if (list && panelNames[n]) {
      list.setAttribute('panel', panelNames[n]);
      everyVisibilityMayHaveChanged();
    }
  };

  // Only a real change is written: every class write is a style change and a mutation record.
  function show(li) {
    var c = li.classList;
    if (c.contains('noshow') || c.contains('hiding')) c.remove('noshow', 'hiding');
  }
  function fadeOut(li) {
    if (!isShown(li)) return;
    li.classList.add('hiding');
    laterFor(li, 200, function () {
      if (li.classList.contains('hiding')) { li.classList.remove('hiding'); li.classList.add('noshow'); }
    });
  }

  window.updateTransfersVisibility = function () {
    if (!list) return;
    var panel = list.getAttribute('panel');
    if (panel === 'search') { hideKept(); return; }
    shownSince = true;
    if (pend) attachTail(pend);
    var hidden = new Set(hideLater); // as hidden by the rebuild: shown again, or hidden at once
    hideLater = [];
    var all;
    if (visibilityAll || hidden.size) {
      all = items();
    } else {
      all = [];
      visibilityDirty.forEach(function (li) { if (li.isConnected && li.classList.contains('transfer')) all.push(li); });
    }
    visibilityAll = false;
    visibilityDirty.clear();
    for (var i = 0; i < all.length; i++) {
      var li = all[i];
      var finished = li.classList.contains('transfer-state-finished');
      var want = panel === 'all' || (panel === 'finish') === finished;
      if (hidden.has(li)) { if (!want) li.classList.add('noshow'); }
      else if (want) show(li);
      else fadeOut(li);
    }
  };

  // The displayed items, counted up to limit: whether any is displayed is known at the first.
  function shownCount(limit) {
    var p = pend;
    if (p) attachTail(p);
    // the items in their order, walked only as far as needed (the length of a collection of the
    // document counts every item)
    var count = 0;
    if (list) {
      for (var c = list.firstElementChild; c && count < limit; c = c.nextElementSibling)
        if (c.classList.contains('transfer') && isShown(c)) count++;
    } else {
      var all = items();
      for (var k = 0; k < all.length && count < limit; k++)
        if (isShown(all[k])) count++;
    }
    if (p && shownSince && count < limit) {
      var panel = list.getAttribute('panel');
      for (var i = 0; i < p.entries.length && count < limit; i++)
        if (!p.done[i] && !p.kept[i] && p.entries[i] && wantedIn(panel, p.entries[i].state)) count++;
    }
    return count;
  }
  window.onshowTransfers = function () { return shownCount(Infinity); };

  function picture(name) {
    var img = document.createElement('img');
    img.src = 'images/' + name + ((window.devicePixelRatio || 1) >= 2 ? '_2x' : '') + '.png';
    return img;
  }

  function messageButton(text, call) {
    var b = document.createElement('button');
    b.textContent = text;
    b.addEventListener('click', function () { window.LkspReceiver[call](); });
    return b;
  }

  window.updateMsgBoxVisibility = function (n) {
    if (!msgBox) return;
    if (isRemotePage) {
      if (items().length === 0) {
        container.textContent = '';
        msgBox.textContent = '';
        msgBox.appendChild(picture('CellList_BlankRemote'));
        var p = document.createElement('div');
        if (Number(n) > 0) {
          p.textContent = 'Download to Remote Computer';
          msgBox.appendChild(p);
        } else {
          p.textContent = 'To download to a remote computer, connect Larkspan on both this and the remote computer. ';
          msgBox.appendChild(p);
          msgBox.appendChild(messageButton('Learn More', 'learnMore'));
          msgBox.appendChild(messageButton('Connect', 'connectRemote'));
        }
        msgBox.className = '';
      } else {
        msgBox.className = 'hidden';
      }
      return;
    }
    if (!list || list.getAttribute('panel') === 'search') return;
    if (shownCount(1) === 0) {
      msgBox.textContent = '';
      var t = document.createElement('div');
      t.textContent = 'No transfers yet. Open a link with Larkspan to start one.';
      msgBox.appendChild(t);
      msgBox.className = '';
    } else {
      msgBox.className = 'hidden';
    }
  };

  // The empty-result message of a filter or a search.
  window.showMessage = function (text, matchingCount) {
    msgBox.setAttribute('matching-count', String(matchingCount));
    msgBox.textContent = text;
    msgBox.className = '';
  };

  window.hideMessage = function () { msgBox.className = 'hidden'; };

  window.startSpinner = function () {
    msgBox.textContent = '';
    var spin = document.createElement('div');
    spin.id = 'stop-spin';
    for (var i = 0; i < 8; i++) spin.appendChild(document.createElement('span'));
    spin.appendChild(document.createTextNode('\u200B'));
    msgBox.appendChild(spin);
    msgBox.className = '';
  };

  // Once a second, mostly the same texts: an unchanged one is not written again, as every write
  // gets the page a layout and a frame.
  window.setRates = function (down, up) {
    var d = byId('down-rate'), u = byId('up-rate');
    if (d && d.textContent !== down) writeText(d, down);
    if (u && u.textContent !== up) writeText(u, up);
  };

  window.setElementClass = function (id, cls) {
    var el = byId(id);
    if (el) el.className = cls;
  };

  window.isRenaming = renaming;
  window.isBridgeReady = function () { return nativeReceiver !== null; };

  window.getCellPosition = function (id) {
    var el = byId(id), top = 0;
    while (el) {
      top += el.offsetTop - (el.scrollTop || 0);
      var parent = el.offsetParent;
      for (var p = el.parentNode; p && p !== parent; p = p.parentNode) top -= p.scrollTop || 0;
      el = parent;
    }
    return top + ' ' + (scroller ? scroller.startY : 0);
  };

  // ---- events --------------------------------------------------------------------------------

  function onClick(ev) {
    var t = ev.target;
    if (!(t instanceof Element) || t.closest('textarea')) return;
    var li = t.closest('li.transfer');
    if (!li) return;
    var button = t.closest('.context-buttons > span');
    if (button) {
      ev.stopPropagation();
      var which = button.getAttribute('name');
      if (which === 'context-button-left') window.LkspReceiver.pauseResumeOpenTask(li.id);
      else if (which === 'context-button-right') window.LkspReceiver.removeTask(li.id);
      else if (which === 'context-button-middle') {
        var pos = window.getCellPosition(li.id).split(' ');
        window.LkspReceiver.shareTask(li.id + ' ' + (Number(pos[0]) + Number(pos[1])));
      }
      return;
    }
    if (li.classList.contains('remote-transfer') && isRemotePage) { selectRemoteTask(li.id, ev); return; }
    var onName = t.closest('.display-name');
    var plain = !(ev.ctrlKey || ev.metaKey || ev.shiftKey);
    if (onName && plain && li.classList.contains('selected') && canRename(li)) {
      var open = li.getElementsByTagName('textarea');
      if (open.length) { commitRename(open[0]); return; }
      commitOpenRename();
      startRename(li);
      return;
    }
    selectTask(li.id, ev);
  }

  var resizeTimer = null;
  function init() {
    isRemotePage = document.body.classList.contains('remote-page');
    list = byId('transfer-list');
    container = byId('container');
    msgBox = byId('message-box');
    learnItemShape(byId('item-template'));
    document.addEventListener('click', onClick);
    document.addEventListener('dblclick', onDoubleClick);
    document.addEventListener('keydown', onKey);
    // selection, removal and rebuilds all show as class or child changes
    new MutationObserver(function (records) { if (changesSelection(records)) noteSelection(); })
      .observe(document.body, {subtree: true, childList: true, attributes: true, attributeOldValue: true,
                               attributeFilter: ['class']});
    document.addEventListener('contextmenu', function (ev) {
      pointerItem = ev.target instanceof Element ? ev.target.closest('li.transfer') : null;
    });
    document.addEventListener('mouseover', function (ev) {
      pointerItem = ev.target instanceof Element ? ev.target.closest('li.transfer') : null;
    });
    document.addEventListener('touchmove', function (ev) { ev.preventDefault(); }, {passive: false});
    area = byId('body');
    if (list && area) {
      new MutationObserver(function (records) { if (movesDrawn(records)) drawnMayHaveChanged(); })
        .observe(list, {subtree: true, childList: true, attributes: true, attributeOldValue: true, attributeFilter: ['class']});
      area.addEventListener('scroll', drawnMayHaveChanged, {passive: true});
      // The wheel scrolls the list here, on the page's thread. Left to the engine, a long list's
      // wheel stopped some thirty rows down, as if the list ended where its first drawn part did
      // (the rows left undrawn are only padding); the keys went on.
      area.addEventListener('wheel', function (ev) {
        if (ev.ctrlKey || !ev.deltaY) return; // zoom, and sideways, as the engine does them
        ev.preventDefault();
        var line = 20; // a wheel given in lines (deltaMode 1) moves this many pixels a line
        area.scrollTop += ev.deltaMode === 1 ? ev.deltaY * line : ev.deltaMode === 2 ? ev.deltaY * area.clientHeight : ev.deltaY;
      }, {passive: false});
    }
    window.addEventListener('resize', function () {
      viewHeight = 0;
      drawnMayHaveChanged();
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(truncateAllAfterRefresh, 200);
    });
    var speed = byId('speed-limit');
    if (speed) speed.addEventListener('click', function () { window.LkspReceiver.openSpeedLimit(); });
    if (window.IScroll) scroller = new window.IScroll(byId('body'), {observe: true});
    if (window.QWebChannel && window.qt && window.qt.webChannelTransport) {
      new window.QWebChannel(window.qt.webChannelTransport, function (channel) {
        nativeReceiver = channel.objects.LkspReceiver;
        var queued = waiting;
        waiting = [];
        queued.forEach(function (c) { callNative(c[0], c[1]); });
      });
    }
  }
  document.addEventListener('DOMContentLoaded', init);
})();
