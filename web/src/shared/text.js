// Plain text helpers shared by both pages: no DOM, no globals beyond Date.

export function str(v) {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v);
}

export function isBlank(s) {
  return str(s).trim() === '';
}

export function baseName(path) {
  const parts = str(path).split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : str(path);
}

const pad = (n) => String(n).padStart(2, '0');

// "HH:MM", for messages of a conversation on the phone.
export function hourMinute(seconds) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  return pad(d.getHours()) + ':' + pad(d.getMinutes());
}

// "HH:MM" today, "YYYY-MM-DD HH:MM" on any other day.
export function clockTime(seconds, now) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  const today = now === undefined ? new Date() : new Date(now);
  const hm = pad(d.getHours()) + ':' + pad(d.getMinutes());
  if (d.toDateString() === today.toDateString()) return hm;
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + hm;
}

// How long ago, in the task list's words; `now` in milliseconds (Date.now() when left out).
export function relativeTime(seconds, now) {
  if (!seconds) return '';
  const at = now === undefined ? Date.now() : now;
  const diff = Math.max(0, at / 1000 - seconds);
  if (diff < 60) return '刚刚';
  if (diff < 3600) return Math.floor(diff / 60) + ' 分钟前';
  if (diff < 86400) return Math.floor(diff / 3600) + ' 小时前';
  if (diff < 86400 * 30) return Math.floor(diff / 86400) + ' 天前';
  return clockTime(seconds, at);
}

// Absolute or home-relative paths with an extension, as the model tends to mention the files it wrote.
export function pathsInText(text) {
  const found = [];
  const re = /(?:^|[\s(（「『"'`：:])((?:~|[A-Za-z]:)?[\\/][^\s`'"<>()（）「」『』，。；！？、*]+\.[A-Za-z0-9]{1,8})(?=$|[\s`'")）」』，。；！？、,.;:!?*])/g;
  let m;
  while ((m = re.exec(str(text))) !== null) found.push(m[1]);
  return found;
}

export const IMAGE_EXT = /\.(png|jpe?g|gif|webp|bmp|svg)$/i;
