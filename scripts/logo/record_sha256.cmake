# Writes the SHA-256 of FILE, in lower-case hex with one final LF, to FILE.sha256.
file(SHA256 "${FILE}" digest)
file(WRITE "${FILE}.sha256" "${digest}\n")
