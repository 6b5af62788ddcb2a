#!/usr/bin/env bash
# Checks kovra-devtool as a program: outputs byte for byte, '-' from standard input, exit
# codes and reasons. Usage: devtool-test.sh path/to/kovra-devtool
set -uo pipefail
tool=$1
failures=0; checks=0

expect() {  # expect <expected stdout> <args...>
  local want=$1; shift
  local got; got=$("$tool" "$@" 2>/dev/null); local rc=$?
  checks=$((checks + 1))
  if [[ $rc -ne 0 || "$got" != "$want" ]]; then
    failures=$((failures + 1)); printf 'FAIL: %s\n  want: %s\n  got:  %s (exit %d)\n' "$*" "$want" "$got" "$rc"
  fi
}
expect_stdin() {  # expect_stdin <stdin> <expected stdout> <args...>
  local input=$1 want=$2; shift 2
  local got; got=$(printf '%s' "$input" | "$tool" "$@" 2>/dev/null); local rc=$?
  checks=$((checks + 1))
  if [[ $rc -ne 0 || "$got" != "$want" ]]; then
    failures=$((failures + 1)); printf 'FAIL: (stdin) %s\n  want: %s\n  got:  %s (exit %d)\n' "$*" "$want" "$got" "$rc"
  fi
}
reject() {  # reject <args...>: exit 1, nothing on stdout, one reason on stderr
  local out err rc
  err=$("$tool" "$@" 2>&1 >/dev/null); rc=$?
  out=$("$tool" "$@" 2>/dev/null)
  checks=$((checks + 1))
  if [[ $rc -ne 1 || -n "$out" || -z "$err" ]]; then
    failures=$((failures + 1)); printf 'FAIL: expected rejection: %s (exit %d, out=%q, err=%q)\n' "$*" "$rc" "$out" "$err"
  fi
}

expect '-_-_' base64url-encode fbffbf
expect 'AA' base64url-encode 00
expect '00' base64url-decode AA
expect '' base64url-decode ''
reject base64url-decode A
reject base64url-decode 'AA=='
reject base64url-decode 'A A'
reject base64url-encode abc

expect '"kovra-auth\nagent\nMAC\nNONCE"' signed-text auth agent MAC NONCE
expect '"kovra-allow\nMAC\nKEY"' signed-text allow MAC KEY
expect '"kovra-pair\nMAC\nKEY\nAyşe’nin telefonu"' signed-text pair MAC KEY 'Ayşe’nin telefonu'
expect '"kovra-offer\nMAC\nDEV\nSESS\nv=0\r\n"' signed-text offer MAC DEV SESS $'v=0\r\n'
expect_stdin $'v=0\r\nm=video' '"kovra-answer\nMAC\nDEV\nSESS\nv=0\r\nm=video"' signed-text answer MAC DEV SESS -
reject signed-text offer MAC DEV
reject signed-text hello a b

# A key pair from keygen works with id, sign and verify.
keys=$("$tool" keygen)
private=$(sed -E 's/.*"private":"([^"]+)".*/\1/' <<<"$keys")
public=$(sed -E 's/.*"public":"([^"]+)".*/\1/' <<<"$keys")
id=$(sed -E 's/.*"id":"([^"]+)".*/\1/' <<<"$keys")
checks=$((checks + 1))
if [[ ${#private} -ne 43 || ${#public} -ne 87 || ${#id} -ne 43 ]]; then
  failures=$((failures + 1)); echo "FAIL: keygen lengths: $keys"
fi
expect "$id" id "$public"
sig=$("$tool" sign "$private" 'kovra-auth
agent')
checks=$((checks + 1)); [[ ${#sig} -eq 86 ]] || { failures=$((failures + 1)); echo "FAIL: signature length ${#sig}"; }
expect true verify "$public" 'kovra-auth
agent' "$sig"
expect false verify "$public" 'kovra-auth
agenT' "$sig"
reject id "${public:0:86}"
reject sign AA text

# Proof: HMAC-SHA256 over the pair text keyed with the secret (43 characters of Base64url).
proof=$("$tool" pair-proof AAAA MAC KEY NAME)
checks=$((checks + 1)); [[ ${#proof} -eq 43 ]] || { failures=$((failures + 1)); echo "FAIL: proof $proof"; }
url=$("$tool" pair-url "$public" AAAA 'Ev Bilgisayarı' 127.0.0.1)
checks=$((checks + 1))
[[ "$url" == "kovra://pair?v=1&k=$public&s=AAAA&n=Ev%20Bilgisayar%C4%B1&h=127.0.0.1" ]] || { failures=$((failures + 1)); echo "FAIL: pair-url $url"; }

expect '{"case":"click","button":"right","x":0.25,"y":0.5,"count":2}' parse-command '{"t":"click","b":"right","x":0.25,"y":0.5,"n":2}'
expect '{"case":"click","button":"left","count":1}' parse-command '{"t":"click"}'
expect '{"case":"move","x":1.0,"y":0.0}' parse-command '{"t":"move","x":1.5,"y":-2}'
expect '{"case":"key","code":48,"modifiers":["cmd","shift"]}' parse-command '{"t":"key","k":"Tab","m":["shift","cmd","cmd"]}'
expect '{"case":"dictation","phase":"end","id":"u-1","cleanup":true}' parse-command '{"t":"dictate","id":"u-1","phase":"end"}'
expect '{"case":"swipe","phase":"change","vertical":false,"progress":3.0,"velocity":-50.0}' parse-command '{"t":"swipe","phase":"change","axis":"h","p":5,"v":-99}'
expect '{"case":"app","action":"forcequit","pid":42}' parse-command '{"t":"app","a":"forcequit","pid":42.7}'
expect_stdin '{"t":"apps","extra":1}' '{"case":"listApps"}' parse-command -
reject parse-command '{"t":"move","x":1}'
reject parse-command '[1,2]'

expect '{"case":"ice","candidate":"c","sdpMLineIndex":1}' parse-server '{"type":"ice","candidate":"c","sdpMLineIndex":1.9}'
expect '{"case":"pairRequest","request":"r","key":"k","name":"n","mac":"p"}' parse-server '{"type":"pair-request","request":"r","key":"k","name":"n","mac":"p"}'
reject parse-server '{"type":"answer","sdp":"s","sig":"g"}'
reject parse-server pong
expect '{"case":"answer","sdp":"s"}' parse-signal '{"type":"answer","sdp":"s","sig":"g"}'
expect '{"case":"bye"}' parse-signal '{"type":"bye","reason":5}'

expect '{"name":"Çağrı","ok":true,"request":"r\/1","sdpMid":null,"seconds":300,"type":"pair-result"}' encode '{"type":"pair-result","seconds":300,"request":"r/1","ok":true,"name":"Çağrı","sdpMid":null}'
reject encode '[1]'

expect_stdin $'a=fmtp:96 profile-level-id=42e01f\r\na=fmtp:97 profile-level-id=640C1F\r\n' \
  $'a=fmtp:96 profile-level-id=42e034\r\na=fmtp:97 profile-level-id=640C34\r' raise-h264
expect '1920x1200' capture-size 2880 1800
expect '1364x766' capture-size 1365 767
expect '2x2' capture-size 1 1
expect '960x600' capture-size 2880 1800 960
reject capture-size wide 1

expect '"merhaba dünya"' strip-markers $' [BLANK_AUDIO] merhaba  (gülüşmeler)\n dünya '
expect '"Yarın geliyorum."' sanitize 'Temizlenmiş metin: Yarın geliyorum.' 'yarın geliyorum'
prompt=$("$tool" cleanup-prompt merhaba)
checks=$((checks + 1))
[[ "$prompt" == '"Aşağıdaki metin'*'Metin:\nmerhaba"' ]] || { failures=$((failures + 1)); echo "FAIL: cleanup-prompt $prompt"; }
expect '524946462600000057415645666d7420100000000100010080bb000000770100020010006461746102000000ff7f' wav ff7f 48000
reject wav 0

echo "devtool: $((checks - failures)) passed, $failures failed"
((failures == 0))
