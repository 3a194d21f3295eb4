// Writes vectors.json: callback payloads encrypted and signed by WeChat Work's own library (@wecom/crypto,
// installed under tests/peers by scripts/install-deps.sh), for the unit and round-trip tests to open.
// Run: node tests/wechat/make_vectors.js > tests/wechat/vectors.json
'use strict';
const path = require('path');
const crypto = require('crypto');
const wecom = require(path.join(__dirname, '..', 'peers', 'node_modules', '@wecom', 'crypto'));

// Deterministic "random" bytes, so that the file only changes when this script does.
let counter = 0;
function bytes(n) {
  const out = Buffer.alloc(n);
  for (let i = 0; i < n; i += 32) {
    crypto.createHash('sha256').update('pelmox-vectors-' + counter++).digest().copy(out, i, 0, Math.min(32, n - i));
  }
  return out;
}

// The platform's documented sample key and one made here; the second also appears with its 43rd character
// changed so that the two spare bits are set ("...C" instead of "...A" carries the same 32 bytes).
const sampleKey = 'jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C';
const madeKey = bytes(32).toString('base64').slice(0, 43);
const token = 'QDG6eK';
const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const corpId = 'wx5823bf96d3bd56c7';

function message(key, text, id, timestamp, nonce) {
  const encrypted = wecom.encrypt(key, text, id, bytes(16));
  return { key, text, receive_id: id, timestamp, nonce, encrypted,
           signature: wecom.getSignature(token, timestamp, nonce, encrypted) };
}

function inner(type, fields) {
  let xml = '<xml><ToUserName><![CDATA[' + corpId + ']]></ToUserName><FromUserName><![CDATA[' + fields.from +
            ']]></FromUserName><CreateTime>1409659813</CreateTime><MsgType><![CDATA[' + type + ']]></MsgType>';
  for (const [k, v] of Object.entries(fields.extra)) xml += '<' + k + '>' + v + '</' + k + '>';
  return xml + '<AgentID>1000002</AgentID></xml>';
}

const cases = [];
// Lengths around the 32-byte padding block: 20 + message + receive id of 32n - 1, 32n and 32n + 1.
for (const len of [0, 1, 11, 12, 13, 43, 44, 45, 100, 2048]) {
  cases.push(message(sampleKey, 'x'.repeat(len), corpId, String(1409659000 + len), String(263014780 + len)));
}
cases.push(message(sampleKey, '你好，世界 — émoji 😀', corpId, '1409659589', '263014780'));
cases.push(message(sampleKey, 'no receive id', '', '1', '2'));
cases.push(message(madeKey, 'made key', 'ww0123456789abcdef', '1700000000', 'abc'));

// Message callbacks of each kind, ready to be posted (the round trip uses them with the made key too).
const kinds = {
  text: inner('text', { from: 'zhangsan', extra: { Content: '<![CDATA[列出当前目录]]>', MsgId: '4561255354251345929' } }),
  voice: inner('voice', { from: 'lisi', extra: { MediaId: '<![CDATA[media1]]>', Format: '<![CDATA[amr]]>',
                                                 Recognition: '<![CDATA[今天天气怎么样]]>', MsgId: '4561255354251345930' } }),
  event: inner('event', { from: 'wangwu', extra: { Event: '<![CDATA[enter_agent]]>', EventKey: '<![CDATA[]]>' } }),
  image: inner('image', { from: 'zhaoliu', extra: { PicUrl: '<![CDATA[http://example.invalid/p.jpg]]>',
                                                    MediaId: '<![CDATA[media2]]>', MsgId: '4561255354251345931' } }),
  blank_text: inner('text', { from: 'zhangsan', extra: { Content: '<![CDATA[   ]]>', MsgId: '4561255354251345932' } }),
  voice_unrecognised: inner('voice', { from: 'lisi', extra: { MediaId: '<![CDATA[media3]]>',
                                                              MsgId: '4561255354251345933' } }),
  unreadable: inner('text', { from: 'zhangsan', extra: { Content: 'x' } }).replace('1409659813', 'yesterday'),
  // Replies the round trip splits: a text asking for a long answer, and one sent twice.
  long_text: inner('text', { from: 'zhangsan', extra: { Content: '<![CDATA[写一篇长文]]>', MsgId: '4561255354251345934' } }),
  approval_text: inner('text', { from: 'zhangsan', extra: { Content: '<![CDATA[删除临时文件]]>', MsgId: '4561255354251345935' } }),
  no_msgid_text: inner('text', { from: 'zhangsan', extra: { Content: '<![CDATA[再来一次]]>' } }),
};
const messages = {};
for (const [kind, xml] of Object.entries(kinds)) {
  messages[kind] = message(madeKey, xml, corpId, '1409659813', '1372623149');
}

process.stdout.write(JSON.stringify({
  generator: '@wecom/crypto ' + require(path.join(__dirname, '..', 'peers', 'node_modules', '@wecom', 'crypto',
                                                  'package.json')).version,
  token, corp_id: corpId, sample_key: sampleKey, made_key: madeKey,
  made_key_spare_bits_set: madeKey.slice(0, 42) + B64[B64.indexOf(madeKey[42]) | 3],
  payloads: cases, messages,
}, null, 1) + '\n');
