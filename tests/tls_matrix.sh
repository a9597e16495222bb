#!/usr/bin/env bash
# TLS handshakes of an agent binary with nginx, for the certificate and key
# types collectors use and the key exchanges and protocol versions the trimmed
# OpenSSL of the static builds keeps: RSA-2048, RSA-4096 and P-256 chains
# (the CA's key of the same type), TLS 1.2 and 1.3, X25519, P-256 and
# P-384 for the key exchange, and TLS 1.2 servers that offer one AES-GCM suite. Each case starts nginx on 127.0.0.1 with that
# certificate and the agent with the CA as ca_cert_path, and waits for its
# first heartbeat to arrive; the agent then must have logged no error.
#
#   tests/tls_matrix.sh AGENT [EMULATOR [ARGS...]]
#
# e.g. tests/tls_matrix.sh build/mipsel-static/agents/openwrt/openwrt-agent qemu-mipsel-static -cpu 24Kc
# Needs nginx and openssl; exits 77 (skipped) without nginx.
set -euo pipefail

agent="$(readlink -f "$1")"
shift
runner=("$@")
command -v nginx >/dev/null || { echo "tls_matrix: no nginx: skipped"; exit 77; }
port="${TLS_MATRIX_PORT:-18643}"
work="$(mktemp -d)"
nginx_pid="" agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# certs TYPE: a CA and a server certificate for 127.0.0.1, both with keys of TYPE.
certs() {
  local type="$1" dir="$work/$1" alg
  mkdir -p "$dir"
  case "$type" in
    rsa2048) alg=(-newkey rsa:2048) ;;
    rsa4096) alg=(-newkey rsa:4096) ;;
    p256) alg=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
  esac
  openssl req -x509 "${alg[@]}" -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
    -subj "/CN=tls-matrix CA $type" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
  openssl req "${alg[@]}" -nodes -keyout "$dir/server.key" -out "$dir/server.csr" \
    -subj /CN=127.0.0.1 >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$dir/ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/ext" -out "$dir/server.pem" >/dev/null 2>&1
}

# run TYPE PROTOCOL CURVE [CA-TYPE]: one handshake case; prints one line. With
# the CA of another type the handshake must fail, and say why. `ciphers`, when
# set, is all the server offers for TLS 1.2.
failed=0
run() {
  local type="$1" proto="$2" curve="$3" dir="$work/$1" case_dir="$work/case"
  local ca="$work/${4:-$1}/ca.pem" expect=delivered
  [ "${4:-$1}" = "$1" ] || expect=refused
  rm -rf "$case_dir"
  mkdir -p "$case_dir"
  cat >"$case_dir/nginx.conf" <<CONF
worker_processes 1;
pid $case_dir/nginx.pid;
error_log $case_dir/error.log;
events { worker_connections 64; }
http {
  access_log $case_dir/access.log;
  client_body_temp_path $case_dir/body;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    ssl_protocols $proto;
    ssl_ecdh_curve $curve;
    ${ciphers:+ssl_ciphers $ciphers;}
    location /v1/ { return 200; }
  }
}
CONF
  nginx -c "$case_dir/nginx.conf" -p "$case_dir" 2>"$case_dir/nginx.err" || {
    echo "FAIL $type $proto $curve: nginx did not start: $(cat "$case_dir/nginx.err")"
    failed=1
    return
  }
  sleep 0.2
  nginx_pid="$(cat "$case_dir/nginx.pid")"
  cat >"$case_dir/agent.json" <<JSON
{"server_url":"https://127.0.0.1:$port","api_key":"tls-matrix","agent_id":"tls-matrix",
 "ca_cert_path":"$ca","heartbeat_interval_seconds":1,"enable_logread":false,
 "suricata_eve_path":"$case_dir/eve.json"}
JSON
  : >"$case_dir/eve.json"
  chmod 600 "$case_dir/agent.json"
  local start=$SECONDS ok=0
  "${runner[@]}" "$agent" -config "$case_dir/agent.json" -state "$case_dir/state.json" \
    >"$case_dir/agent.out" 2>&1 &
  agent_pid=$!
  local tries=300
  [ "$expect" = delivered ] || tries=50
  for _ in $(seq 1 "$tries"); do
    if grep -q '/v1/heartbeat' "$case_dir/access.log" 2>/dev/null; then ok=1; break; fi
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
  kill "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
  sleep 0.2
  if [ "$expect" = delivered ] && [ "$ok" = 1 ] && ! grep -qi 'error\|fail' "$case_dir/agent.out"; then
    echo "ok   $type $proto $curve${ciphers:+ $ciphers} ($((SECONDS - start)) s)"
  elif [ "$expect" = refused ] && [ "$ok" = 0 ] &&
    grep -q 'certificate signed by unknown authority' "$case_dir/agent.out"; then
    echo "ok   $type $proto $curve with the CA of $4: refused"
  else
    echo "FAIL $type $proto $curve"
    sed 's/^/     /' "$case_dir/agent.out" | tail -5
    failed=1
  fi
}

for type in rsa2048 rsa4096 p256; do
  certs "$type"
  run "$type" TLSv1.3 X25519
  run "$type" TLSv1.2 X25519
done
run rsa2048 TLSv1.3 prime256v1
run rsa2048 TLSv1.3 secp384r1
run p256 TLSv1.2 secp384r1
run rsa2048 TLSv1.3 X25519 p256
# A server that offers one AES-GCM suite only: the MIPS builds offer
# ChaCha20-Poly1305 first, and every other suite after it.
ciphers=ECDHE-RSA-AES128-GCM-SHA256 run rsa2048 TLSv1.2 X25519
ciphers=ECDHE-ECDSA-AES256-GCM-SHA384 run p256 TLSv1.2 X25519
exit "$failed"
