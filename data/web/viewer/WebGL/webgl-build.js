// The built-in image viewer: lists the series of a patient, study or series
// in #leftmenu, shows one instance at a time in #main and pages through
// instances and frames by mouse wheel, arrow keys and the slider in
// #rightmenu; #topmenu holds the window presets and the patient and study
// line. Everything comes from this server; server texts are set as text,
// never as markup.
define('webgl', [], function () {
  'use strict';

  var base = '/pacs/viewer/';
  var state = {
    settings: {},
    series: [],
    current: null,    // the chosen series: {id, framecount, voilist, ...}
    positions: [],    // [{uid, frame}] of the chosen series
    index: 0,
    window: null,     // {center, width} of the next picture, or null
    wadoFailed: false,
    request: 0
  };

  function query(params) {
    var parts = [];
    Object.keys(params).forEach(function (key) {
      if (params[key]) parts.push(encodeURIComponent(key) + '=' + encodeURIComponent(params[key]));
    });
    return parts.join('&');
  }

  function getText(command, params) {
    return fetch(base + command + (params ? '?' + query(params) : ''), { credentials: 'same-origin' })
      .then(function (response) {
        if (!response.ok) throw new Error(command + ': ' + response.status);
        return response.text();
      });
  }

  function getXml(command, params) {
    return getText(command, params).then(function (text) {
      if (!text) return null;
      return new DOMParser().parseFromString(text, 'text/xml');
    });
  }

  function translate(text) {
    return getText('ajaxtranslate', { translate: text }).then(function (answer) {
      return answer || text;
    }, function () {
      return text;
    });
  }

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // The "tag" children of an element as id -> {value, desc}.
  function readTags(node) {
    var tags = {};
    var children = node.getElementsByTagName('tag');
    for (var i = 0; i < children.length; i++) {
      tags[children[i].getAttribute('id')] = {
        value: children[i].getAttribute('value') || '',
        desc: children[i].getAttribute('desc') || ''
      };
    }
    return tags;
  }

  function tagValue(tags, id) {
    return tags[id] ? tags[id].value : '';
  }

  function readSeries(xml) {
    var list = [];
    if (!xml) return list;
    var nodes = xml.getElementsByTagName('serie');
    for (var i = 0; i < nodes.length; i++) {
      var node = nodes[i];
      var vois = [];
      var voiNodes = node.getElementsByTagName('voi');
      for (var v = 0; v < voiNodes.length; v++) {
        vois.push({
          type: voiNodes[v].getAttribute('voitype'),
          desc: voiNodes[v].getAttribute('desc') || '',
          center: voiNodes[v].getAttribute('windowcenter'),
          width: voiNodes[v].getAttribute('windowwidth')
        });
      }
      list.push({
        id: node.getAttribute('id'),
        framecount: parseInt(node.getAttribute('framecount') || '1', 10) || 1,
        mediatype: node.getAttribute('mediatype') || 'NONE',
        count: node.getAttribute('count') || '',
        vois: vois,
        tags: readTags(node)
      });
    }
    return list;
  }

  // --- top menu -----------------------------------------------------------

  function showPatientLine(series) {
    var top = document.getElementById('topmenu');
    var line = top.querySelector('.patientline');
    if (!line) {
      line = element('div', 'patientline');
      top.appendChild(line);
    }
    clear(line);
    if (!series) return;
    ['00100010', '00100020', '00100030', '00080020', '00081030', '00080050'].forEach(function (id) {
      var tag = series.tags[id];
      if (!tag || !tag.value) return;
      var item = element('span', 'attribute');
      item.appendChild(element('span', 'attributename', tag.desc + ': '));
      item.appendChild(element('span', 'attributevalue', tag.value));
      line.appendChild(item);
    });
  }

  function showPresets(series) {
    var top = document.getElementById('topmenu');
    var bar = top.querySelector('.presets');
    if (!bar) {
      bar = element('div', 'presets');
      top.insertBefore(bar, top.firstChild);
    }
    clear(bar);
    if (!series) return;
    series.vois.forEach(function (voi) {
      var button = element('button', 'preset preset-' + voi.type, voi.desc);
      button.type = 'button';
      button.setAttribute('data-voitype', voi.type);
      if (voi.type === 'reset') {
        translate('Reset').then(function (caption) { button.textContent = caption; });
      }
      button.addEventListener('click', function () {
        state.window = { center: voi.center, width: voi.width };
        showCurrent();
      });
      bar.appendChild(button);
    });
  }

  // --- left menu ----------------------------------------------------------

  function showSeriesList() {
    var left = document.getElementById('leftmenu');
    clear(left);
    state.series.forEach(function (series) {
      var entry = element('div', 'serie');
      entry.setAttribute('data-seruid', series.id);
      entry.setAttribute('data-mediatype', series.mediatype);
      if (series.mediatype === 'IMAGE' || series.mediatype === 'VIDEO') {
        var thumb = element('img', 'thumbnail');
        thumb.alt = '';
        thumb.src = base + 'ajaxgetserpreview?' + query({ seruid: series.id });
        entry.appendChild(thumb);
      } else {
        entry.appendChild(element('div', 'mediatype', series.mediatype));
      }
      entry.appendChild(element('div', 'description', tagValue(series.tags, '0008103E')));
      var number = tagValue(series.tags, '00200011');
      entry.appendChild(element('div', 'details', (number ? '#' + number + ' ' : '') + '(' + series.count + ')'));
      entry.addEventListener('click', function () { chooseSeries(series); });
      left.appendChild(entry);
    });
  }

  function markChosen() {
    var entries = document.querySelectorAll('#leftmenu .serie');
    for (var i = 0; i < entries.length; i++) {
      entries[i].classList.toggle('active', state.current !== null &&
        entries[i].getAttribute('data-seruid') === state.current.id);
    }
  }

  function chooseSeries(series) {
    state.current = series;
    state.positions = [];
    state.index = 0;
    state.window = null;
    markChosen();
    showPresets(series);
    showPatientLine(series);
    var main = document.getElementById('main');
    if (series.mediatype !== 'IMAGE' && series.mediatype !== 'VIDEO') {
      clear(main);
      main.appendChild(element('div', 'notice', series.mediatype + ' ' + tagValue(series.tags, '0008103E')));
      showSlider();
      return Promise.resolve();
    }
    return getXml('ajaxgetinstances', { seruid: series.id }).then(function (xml) {
      if (state.current !== series) return;
      var nodes = xml ? xml.getElementsByTagName('instance') : [];
      for (var i = 0; i < nodes.length; i++) {
        for (var f = 1; f <= series.framecount; f++) {
          state.positions.push({ uid: nodes[i].getAttribute('id'), frame: f });
        }
      }
      showSlider();
      showCurrent();
    });
  }

  // --- main view ----------------------------------------------------------

  function pictureUrl(position) {
    var main = document.getElementById('main');
    var params = {
      requestType: 'WADO',
      objectUID: position.uid,
      contentType: 'image/jpeg',
      frameNumber: String(position.frame)
    };
    if (state.window) {
      params.windowCenter = state.window.center;
      params.windowWidth = state.window.width;
    }
    params.rows = String(Math.max(1, main.clientHeight));
    params.columns = String(Math.max(1, main.clientWidth));
    return '/pacs/wado?' + query(params);
  }

  function showCurrent() {
    var main = document.getElementById('main');
    var position = state.positions[state.index];
    if (!position) return;
    var image = main.querySelector('img.view');
    if (!image) {
      clear(main);
      image = element('img', 'view');
      image.alt = '';
      main.appendChild(image);
    }
    var request = ++state.request;
    image.setAttribute('data-instuid', position.uid);
    image.setAttribute('data-frame', String(position.frame));
    image.onerror = function () {
      // The picture page is not there or refused: the preview instead.
      if (request !== state.request) return;
      state.wadoFailed = true;
      image.onerror = null;
      image.src = base + 'ajaxgetserpreview?' + query({ instuid: position.uid });
    };
    image.src = pictureUrl(position);
    var slider = document.querySelector('#rightmenu input.slider');
    if (slider) slider.value = String(state.index);
    var label = document.querySelector('#rightmenu .position');
    if (label) {
      label.textContent = (state.index + 1) + ' / ' + state.positions.length;
    }
  }

  function step(delta) {
    if (state.positions.length === 0) return;
    var next = Math.min(state.positions.length - 1, Math.max(0, state.index + delta));
    if (next === state.index) return;
    state.index = next;
    showCurrent();
  }

  function showSlider() {
    var right = document.getElementById('rightmenu');
    clear(right);
    if (state.positions.length < 1) return;
    var slider = element('input', 'slider');
    slider.type = 'range';
    slider.min = '0';
    slider.max = String(state.positions.length - 1);
    slider.value = String(state.index);
    slider.setAttribute('orient', 'vertical');
    slider.addEventListener('input', function () {
      state.index = parseInt(slider.value, 10) || 0;
      showCurrent();
    });
    right.appendChild(slider);
    right.appendChild(element('div', 'position', ''));
  }

  function bindPaging() {
    document.addEventListener('keydown', function (event) {
      if (event.target && event.target.tagName === 'INPUT') return;
      if (event.key === 'ArrowDown' || event.key === 'ArrowRight') {
        step(1);
        event.preventDefault();
      } else if (event.key === 'ArrowUp' || event.key === 'ArrowLeft') {
        step(-1);
        event.preventDefault();
      }
    });
    document.getElementById('main').addEventListener('wheel', function (event) {
      step(event.deltaY > 0 ? 1 : -1);
      event.preventDefault();
    }, { passive: false });
    window.addEventListener('resize', function () {
      if (state.positions.length) showCurrent();
    });
  }

  // --- start --------------------------------------------------------------

  function start() {
    var address = new URLSearchParams(window.location.search);
    var keys = {
      patid: address.get('SERVERPATID') || '',
      studuid: address.get('studuid') || '',
      seruid: address.get('seruid') || '',
      instuid: address.get('instuid') || ''
    };
    bindPaging();
    return getXml('ajaxgetsettings').then(function (xml) {
      var items = xml ? xml.getElementsByTagName('item') : [];
      for (var i = 0; i < items.length; i++) {
        state.settings[items[i].getAttribute('name')] = items[i].getAttribute('value');
      }
      return getXml('ajaxgetseries', keys);
    }).then(function (xml) {
      state.series = readSeries(xml);
      showSeriesList();
      showPatientLine(state.series[0]);
      // Whatever opened the viewer (patient, study or series), the first
      // series with pictures is shown at once rather than a black area
      // waiting for a click in the list.
      var first = state.series.filter(function (s) {
        return s.mediatype === 'IMAGE' || s.mediatype === 'VIDEO';
      })[0];
      if (first) return chooseSeries(first);
      return null;
    }).then(function () {
      document.body.setAttribute('data-ready', 'true');
    }, function (error) {
      var main = document.getElementById('main');
      clear(main);
      main.appendChild(element('div', 'notice', String(error && error.message || error)));
      document.body.setAttribute('data-ready', 'error');
    });
  }

  return { start: start, state: state };
});

require(['webgl'], function (viewer) {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', viewer.start);
  } else {
    viewer.start();
  }
});
