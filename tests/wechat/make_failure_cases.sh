#!/usr/bin/env bash
# Writes failure_cases.tsv: payloads under the platform's sample EncodingAESKey built with the openssl command line
# (AES-256-CBC, padding off, so every ending is the one written here), one per failure of decryption, plus the
# edge cases that must open. Columns: name, base64 payload, "exact" or "prefix", the expected result ("ok:" then
# the message, "|", the receive id, with \n for line feeds; or the error text).
# Run: bash tests/wechat/make_failure_cases.sh > tests/wechat/failure_cases.tsv
set -euo pipefail
KEY_B64='jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C='
KEY_HEX=$(printf '%s' "$KEY_B64" | base64 -d | od -An -v -tx1 | tr -d ' \n')
IV_HEX=${KEY_HEX:0:32}
RANDOM16='\x52\x41\x4e\x44\x4f\x4d\x5f\x31\x36\x5f\x42\x59\x54\x45\x53\x21'

# AES-256-CBC without padding of standard input; the plaintext must be whole 16-byte blocks.
enc() {
  local p
  p=$(mktemp)
  cat > "$p"
  if [ $(( $(stat -c %s "$p") % 16 )) -ne 0 ]; then echo "plaintext not whole blocks" >&2; exit 1; fi
  openssl enc -e -aes-256-cbc -K "$KEY_HEX" -iv "$IV_HEX" -nopad -in "$p" | base64 -w0
  rm -f "$p"
}
# The plaintext of printf escapes followed by `count` bytes of value `byte` (the padding).
plain() { printf "$1"; local i; for ((i = 0; i < $2; i++)); do printf "\\x$(printf %02x "$3")"; done; }
row() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4"; }

UNPAD='AES decrypt failed: Unpad Error'
# 16 random bytes, length 5, "hello", "wxid" = 29 bytes; 3 bytes of padding make 32.
HELLO="${RANDOM16}\x00\x00\x00\x05hellowxid"
row pad_ok_3 "$(plain "$HELLO" 3 3 | enc)" exact 'ok:hello|wxid'
row pad_zero "$(plain "$HELLO\x01\x01" 1 0 | enc)" exact "$UNPAD"
row pad_33 "$(plain "$HELLO" 19 33 | enc)" exact "$UNPAD"
row pad_inconsistent "$(plain "$HELLO\x07\x07" 1 3 | enc)" exact "$UNPAD"
# A whole block of padding: 32 bytes of value 32 after 32 bytes of data.
row pad_full_block "$(plain "$HELLO\x21\x21\x21" 32 32 | enc)" exact 'ok:hello|wxid!!!'
# Padding longer than the plaintext: a last byte of 32 in a plaintext of 16 bytes.
row pad_longer_than_text "$(plain '' 16 32 | enc)" exact "$UNPAD"
row too_short_19 "$(plain "${RANDOM16}\x00\x00\x00" 13 13 | enc)" exact 'Decrypted data too short: 19 bytes'
row exactly_20_empty "$(plain "${RANDOM16}\x00\x00\x00\x00" 12 12 | enc)" exact 'ok:|'
row msg_len_too_large "$(plain "${RANDOM16}\x00\x00\x00\x0aabcde" 7 7 | enc)" exact 'msg_len 10 exceeds remaining data 5'
row msg_len_huge "$(plain "${RANDOM16}\xff\xff\xff\xffabcde" 7 7 | enc)" exact 'msg_len 4294967295 exceeds remaining data 5'
row message_not_utf8 "$(plain "${RANDOM16}\x00\x00\x00\x03a\xffbwxid" 5 5 | enc)" prefix 'UTF-8 decode failed: '
row message_cut_character "$(plain "${RANDOM16}\x00\x00\x00\x02\xe4\xbdwxid" 6 6 | enc)" prefix 'UTF-8 decode failed: '
row receive_id_not_utf8 "$(plain "${RANDOM16}\x00\x00\x00\x01aw\xc0\xafd" 7 7 | enc)" prefix 'UTF-8 decode receiveid: '
row cipher_15_bytes "$(head -c 15 /dev/zero | base64 -w0)" exact "$UNPAD"
row cipher_empty "" exact "$UNPAD"
row cipher_17_bytes "$(head -c 17 /dev/zero | base64 -w0)" exact "$UNPAD"
row base64_length 'abc' prefix 'Base64 decode failed: '
row base64_symbol 'ab!d' prefix 'Base64 decode failed: '
row base64_padding_inside 'a=bcdefg' prefix 'Base64 decode failed: '
row base64_whitespace 'YWJj ZGVm' prefix 'Base64 decode failed: '
row base64_missing_padding "$(plain "$HELLO" 3 3 | enc | tr -d =)" prefix 'Base64 decode failed: '
row base64_url_alphabet "$(plain "$HELLO" 3 3 | enc | tr '+/' '-_')" prefix 'Base64 decode failed: '
