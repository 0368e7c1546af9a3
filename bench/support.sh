# Sourced by the bench scripts.

# A self-signed P-256 certificate for localhost and 127.0.0.1, valid two
# days: $1/cert.pem and $1/key.pem, for load drivers that serve on loopback.
make_loopback_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$1/key.pem" -out "$1/cert.pem" 2>/dev/null
}
