// Voice input through the browser's speech recognition, final results only.

import { $ } from '../shared/dom.js';
import { autoSize } from './composer.js';
import { notice } from './notices.js';

export let recognition = null;

export function insertAtCursor(text) {
  const input = $('input');
  const start = input.selectionStart ?? input.value.length;
  const end = input.selectionEnd ?? input.value.length;
  input.value = input.value.slice(0, start) + text + input.value.slice(end);
  const pos = start + text.length;
  input.setSelectionRange(pos, pos);
  input.focus();
  autoSize();
}

export function setMic(on) {
  $('mic-btn').setAttribute('aria-pressed', on ? 'true' : 'false');
  $('mic-btn').classList.toggle('on', on);
}

export function toggleVoice() {
  const Recognition = window.SpeechRecognition || window.webkitSpeechRecognition;
  if (!Recognition) {
    notice('当前浏览器不支持语音输入', 'error');
    return;
  }
  if (recognition) {
    recognition.abort();
    recognition = null;
    setMic(false);
    return;
  }
  const rec = new Recognition();
  rec.lang = 'zh-CN';
  rec.interimResults = false;
  rec.continuous = false;
  rec.onresult = (e) => {
    let text = '';
    for (let i = e.resultIndex; i < e.results.length; i += 1) {
      if (e.results[i].isFinal) text += e.results[i][0].transcript;
    }
    if (text) insertAtCursor(text);
  };
  rec.onend = () => {
    if (recognition === rec) recognition = null;
    setMic(false);
  };
  rec.onerror = () => {
    if (recognition === rec) recognition = null;
    setMic(false);
  };
  recognition = rec;
  setMic(true);
  try {
    rec.start();
  } catch (e) {
    recognition = null;
    setMic(false);
  }
}
