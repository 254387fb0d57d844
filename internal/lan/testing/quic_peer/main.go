// quic_peer: an independent peer of the team chat's direct path for tests,
// written against quic-go and Go's own TLS rather than our QUIC and GnuTLS
// code. It speaks the same frames, hellos (with the binding to the
// connection), ALPN and certificate rules, and is driven by JSON lines:
//
//	start: quic_peer -room ROOM [-seed HEX] [-listen 127.0.0.1:0]
//	out:   {"event":"ready","port":…,"fp":…,"user_id":…,"identity_pub":…,"x25519_pub":…,"key_sig":…}
//	in:    {"op":"trust","user_id":…,"fp":…}   a member its listener admits, pinned to fp
//	in:    {"op":"dial","addr":"host:port","fp":…,"frame":…,"hello":MODE}
//	out:   {"event":"sent","peer_user":…,"peer_profile":…,"bind":…}  the frame was acknowledged
//	out:   {"event":"closed","code":…,"reason":…}                  the peer closed the connection
//	out:   {"event":"error","text":…}                              anything else
//	out:   {"event":"accepted","user_id":…,"bind":…,"frames":[…]}  its listener served a member
//	out:   {"event":"refused","code":…,"reason":…}                 its listener refused a hello
//
// "bind" is "ok", "absent" or "bad". Hello modes: "good", "bad-sig",
// "long-nonce", "wrong-room", "not-json", "bad-bind", "unbound" (a hello of
// the older kind, without the binding, as a replay of a captured one). It
// ends when its standard input closes.
package main

import (
	"bufio"
	"context"
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"golang.org/x/crypto/curve25519"
)

const (
	alpn         = "quorel-chat/1"
	maxHello     = 65536
	maxFrame     = 4194304
	bindLabel    = "EXPORTER-quorel-lan-hello-bind"
	bindSize     = 32
	streamIdle   = 30 * time.Second
	dialTimeout  = 5 * time.Second
	closeGrace   = 2 * time.Second
	maxFrameText = 1024
)

type hello struct {
	RoomHash    string `json:"room_hash"`
	UserID      string `json:"user_id"`
	IdentityPub []byte `json:"identity_pub"`
	X25519Pub   []byte `json:"x25519_pub"`
	Nonce       []byte `json:"nonce"`
	Sig         []byte `json:"sig"`
	Profile     string `json:"profile,omitempty"`
	BindSig     []byte `json:"bind_sig,omitempty"`
}

type peer struct {
	room    string
	priv    ed25519.PrivateKey
	pub     ed25519.PublicKey
	userID  string
	xpub    []byte
	cert    tls.Certificate
	fp      string
	outMu   sync.Mutex
	trustMu sync.Mutex
	trusted map[string]string // user id -> pinned fingerprint
}

func (p *peer) emit(v map[string]any) {
	line, _ := json.Marshal(v)
	p.outMu.Lock()
	defer p.outMu.Unlock()
	os.Stdout.Write(append(line, '\n'))
}

func lp(out []byte, part []byte) []byte {
	var n [4]byte
	binary.BigEndian.PutUint32(n[:], uint32(len(part)))
	return append(append(out, n[:]...), part...)
}

func signedMessage(prefix string, parts ...[]byte) []byte {
	out := []byte(prefix)
	for _, part := range parts {
		out = lp(out, part)
	}
	return out
}

func roomHash(room string) string {
	sum := sha256.Sum256([]byte(room))
	return hex.EncodeToString(sum[:8])
}

func userIDOf(pub []byte) string {
	sum := sha256.Sum256(pub)
	return hex.EncodeToString(sum[:8])
}

func fingerprintOf(der []byte) (string, error) {
	cert, err := x509.ParseCertificate(der)
	if err != nil {
		return "", err
	}
	sum := sha256.Sum256(cert.RawSubjectPublicKeyInfo)
	return hex.EncodeToString(sum[:]), nil
}

func newCertificate() (tls.Certificate, string, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	serial, err := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 128))
	if err != nil {
		return tls.Certificate{}, "", err
	}
	now := time.Now()
	tmpl := &x509.Certificate{
		SerialNumber:          serial,
		Subject:               pkix.Name{CommonName: "quorel-lan"},
		NotBefore:             now.Add(-24 * time.Hour),
		NotAfter:              now.Add(1825 * 24 * time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth, x509.ExtKeyUsageClientAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	fp, err := fingerprintOf(der)
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, fp, err
}

func quicConfig() *quic.Config {
	return &quic.Config{
		Versions:             []quic.VersionNumber{quic.Version1},
		HandshakeIdleTimeout: dialTimeout,
		MaxIdleTimeout:       streamIdle,
	}
}

func readFrame(r io.Reader, limit int) ([]byte, error) {
	var n [4]byte
	if _, err := io.ReadFull(r, n[:]); err != nil {
		return nil, err // io.EOF: the stream ended at a frame boundary
	}
	size := binary.BigEndian.Uint32(n[:])
	if uint64(size) > uint64(limit) {
		return nil, fmt.Errorf("frame of %d bytes over the limit %d", size, limit)
	}
	buf := make([]byte, size)
	if _, err := io.ReadFull(r, buf); err != nil {
		return nil, io.ErrUnexpectedEOF
	}
	return buf, nil
}

func writeFrame(w io.Writer, payload []byte) error {
	var n [4]byte
	binary.BigEndian.PutUint32(n[:], uint32(len(payload)))
	_, err := w.Write(append(n[:], payload...))
	return err
}

func exporterOf(conn quic.Connection) []byte {
	state := conn.ConnectionState().TLS.ConnectionState
	value, err := state.ExportKeyingMaterial(bindLabel, nil, bindSize)
	if err != nil {
		return nil
	}
	return value
}

func (p *peer) newHello(room string, exporter []byte, mode string) []byte {
	nonce := make([]byte, 16)
	if mode == "long-nonce" {
		nonce = make([]byte, 65)
	}
	rand.Read(nonce)
	h := hello{
		RoomHash:    roomHash(room),
		UserID:      p.userID,
		IdentityPub: p.pub,
		X25519Pub:   p.xpub,
		Nonce:       nonce,
		Profile:     "Go Peer",
	}
	h.Sig = ed25519.Sign(p.priv, signedMessage("quorel-lan-hello-v1", []byte(room),
		[]byte(p.userID), nonce, p.xpub))
	bound := exporter
	switch mode {
	case "bad-sig":
		h.Sig[0] ^= 0xff
	case "wrong-room":
		h.RoomHash = roomHash(room + "-other")
	case "bad-bind":
		bound = make([]byte, bindSize)
	case "not-json":
		return []byte("not a hello")
	}
	if mode != "unbound" {
		h.BindSig = ed25519.Sign(p.priv, signedMessage("quorel-lan-bind-v1", []byte(room),
			[]byte(p.userID), nonce, bound))
	}
	out, _ := json.Marshal(h)
	return out
}

// checkHello applies the hello rules to a peer's hello; the close code (0
// when accepted), the reason and the binding's state.
func (p *peer) checkHello(h *hello, room string, exporter []byte) (uint64, string, string) {
	if !strings.EqualFold(h.RoomHash, roomHash(room)) {
		return 1, "teamchat: комната по отпечатку не найдена", ""
	}
	if len(h.IdentityPub) != ed25519.PublicKeySize || len(h.Sig) != ed25519.SignatureSize {
		return 2, "teamchat: ключ или подпись неверной длины", ""
	}
	if len(h.Nonce) < 1 || len(h.Nonce) > 64 || len(h.X25519Pub) != 32 {
		return 1, "teamchat: hello неверной формы", ""
	}
	if h.UserID == "" || h.UserID != userIDOf(h.IdentityPub) {
		return 1, "teamchat: user_id не сходится с ключом", ""
	}
	msg := signedMessage("quorel-lan-hello-v1", []byte(room), []byte(h.UserID), h.Nonce, h.X25519Pub)
	if !ed25519.Verify(h.IdentityPub, msg, h.Sig) {
		return 2, "teamchat: подпись hello неверна", ""
	}
	bind := "absent"
	if len(h.BindSig) > 0 {
		bind = "bad"
		msg := signedMessage("quorel-lan-bind-v1", []byte(room), []byte(h.UserID), h.Nonce, exporter)
		if ed25519.Verify(h.IdentityPub, msg, h.BindSig) {
			bind = "ok"
		}
	}
	return 0, "", bind
}

func closeInfo(err error) (uint64, string, bool) {
	var app *quic.ApplicationError
	if errors.As(err, &app) {
		return uint64(app.ErrorCode), app.ErrorMessage, true
	}
	return 0, "", false
}

// ---- accepting side ----

func (p *peer) serve(conn quic.Connection) {
	defer conn.CloseWithError(0, "")
	refuse := func(code uint64, reason string) {
		p.emit(map[string]any{"event": "refused", "code": code, "reason": reason})
		conn.CloseWithError(quic.ApplicationErrorCode(code), reason)
	}
	ctx, cancel := context.WithTimeout(context.Background(), streamIdle)
	defer cancel()
	stream, err := conn.AcceptStream(ctx)
	if err != nil {
		return
	}
	stream.SetReadDeadline(time.Now().Add(streamIdle))
	raw, err := readFrame(stream, maxHello)
	if err != nil {
		refuse(1, "hello не прочитан")
		return
	}
	var h hello
	if json.Unmarshal(raw, &h) != nil {
		refuse(1, "hello не разобран")
		return
	}
	certs := conn.ConnectionState().TLS.PeerCertificates
	if len(certs) == 0 {
		refuse(1, "teamchat: у собеседника нет сертификата")
		return
	}
	exporter := exporterOf(conn)
	code, reason, bind := p.checkHello(&h, p.room, exporter)
	if code != 0 {
		refuse(code, reason)
		return
	}
	fp, _ := fingerprintOf(certs[0].Raw)
	p.trustMu.Lock()
	pin, member := p.trusted[h.UserID]
	p.trustMu.Unlock()
	if !member {
		refuse(1, "teamchat: вступление в комнату закрыто")
		return
	}
	if pin != "" && !strings.EqualFold(pin, fp) {
		refuse(3, "teamchat: отпечаток сертификата не совпадает с ожидаемым")
		return
	}
	if writeFrame(stream, p.newHello(p.room, exporter, "good")) != nil {
		return
	}
	frames := []map[string]any{}
	for {
		frame, err := readFrame(stream, maxFrame)
		if err == io.EOF {
			break
		}
		if err != nil {
			refuse(4, "кадр не прочитан")
			return
		}
		if len(frame) == 0 {
			continue
		}
		sum := sha256.Sum256(frame)
		f := map[string]any{"size": len(frame), "sha256": hex.EncodeToString(sum[:])}
		if len(frame) <= maxFrameText {
			f["text"] = string(frame)
		}
		frames = append(frames, f)
	}
	if writeFrame(stream, nil) != nil || stream.Close() != nil {
		return
	}
	p.emit(map[string]any{"event": "accepted", "user_id": h.UserID, "profile": h.Profile,
		"fp": fp, "bind": bind, "frames": frames})
	select {
	case <-conn.Context().Done():
	case <-time.After(closeGrace):
	}
}

func (p *peer) listen(ln quic.Listener) {
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go p.serve(conn)
	}
}

// ---- dialling side ----

type dialOp struct {
	Addr  string `json:"addr"`
	FP    string `json:"fp"`
	Frame string `json:"frame"`
	Hello string `json:"hello"`
}

func (p *peer) dial(op dialOp) {
	fail := func(err error) {
		if code, reason, ok := closeInfo(err); ok {
			p.emit(map[string]any{"event": "closed", "code": code, "reason": reason})
			return
		}
		p.emit(map[string]any{"event": "error", "text": err.Error()})
	}
	want := strings.ToLower(strings.TrimSpace(op.FP))
	tlsConf := &tls.Config{
		Certificates:       []tls.Certificate{p.cert},
		NextProtos:         []string{alpn},
		MinVersion:         tls.VersionTLS13,
		InsecureSkipVerify: true, // no chain, name or date checks: the pin decides
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			if len(raw) == 0 {
				return errors.New("no certificate")
			}
			fp, err := fingerprintOf(raw[0])
			if err != nil || fp != want {
				return errors.New("teamchat: отпечаток сертификата не совпадает с ожидаемым")
			}
			return nil
		},
	}
	ctx, cancel := context.WithTimeout(context.Background(), dialTimeout)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, op.Addr, tlsConf, quicConfig())
	if err != nil {
		fail(err)
		return
	}
	defer conn.CloseWithError(0, "")
	if conn.ConnectionState().TLS.NegotiatedProtocol != alpn {
		p.emit(map[string]any{"event": "error", "text": "ALPN not negotiated"})
		return
	}
	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		fail(err)
		return
	}
	deadline, _ := ctx.Deadline()
	stream.SetDeadline(deadline)
	exporter := exporterOf(conn)
	mode := op.Hello
	if mode == "" {
		mode = "good"
	}
	if err := writeFrame(stream, p.newHello(p.room, exporter, mode)); err != nil {
		fail(err)
		return
	}
	raw, err := readFrame(stream, maxHello)
	if err != nil {
		fail(err)
		return
	}
	var h hello
	if err := json.Unmarshal(raw, &h); err != nil {
		p.emit(map[string]any{"event": "error", "text": "peer hello not parsed"})
		return
	}
	code, reason, bind := p.checkHello(&h, p.room, exporter)
	if code != 0 {
		p.emit(map[string]any{"event": "error", "text": fmt.Sprintf("peer hello refused: %d %s", code, reason)})
		return
	}
	if err := writeFrame(stream, []byte(op.Frame)); err != nil {
		fail(err)
		return
	}
	stream.Close()
	ack, err := readFrame(stream, 0)
	if err != nil {
		fail(err)
		return
	}
	if len(ack) != 0 {
		p.emit(map[string]any{"event": "error", "text": "non-empty acknowledgement"})
		return
	}
	p.emit(map[string]any{"event": "sent", "peer_user": h.UserID, "peer_profile": h.Profile,
		"bind": bind})
}

func main() {
	room := flag.String("room", "", "the room's id")
	seedHex := flag.String("seed", "", "32-byte Ed25519 seed in hex (random when empty)")
	addr := flag.String("listen", "127.0.0.1:0", "UDP address to listen on")
	flag.Parse()
	if *room == "" {
		fmt.Fprintln(os.Stderr, "quic_peer: -room is required")
		os.Exit(2)
	}
	seed := make([]byte, ed25519.SeedSize)
	if *seedHex != "" {
		s, err := hex.DecodeString(*seedHex)
		if err != nil || len(s) != ed25519.SeedSize {
			fmt.Fprintln(os.Stderr, "quic_peer: -seed must be 64 hexadecimal characters")
			os.Exit(2)
		}
		seed = s
	} else {
		rand.Read(seed)
	}
	p := &peer{room: *room, trusted: map[string]string{}}
	p.priv = ed25519.NewKeyFromSeed(seed)
	p.pub = p.priv.Public().(ed25519.PublicKey)
	p.userID = userIDOf(p.pub)
	xpriv := sha256.Sum256(append([]byte("x25519"), seed...))
	xpub, err := curve25519.X25519(xpriv[:], curve25519.Basepoint)
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic_peer:", err)
		os.Exit(1)
	}
	p.xpub = xpub
	if p.cert, p.fp, err = newCertificate(); err != nil {
		fmt.Fprintln(os.Stderr, "quic_peer:", err)
		os.Exit(1)
	}
	serverTLS := &tls.Config{
		Certificates: []tls.Certificate{p.cert},
		NextProtos:   []string{alpn},
		MinVersion:   tls.VersionTLS13,
		ClientAuth:   tls.RequireAnyClientCert, // any certificate; the hello decides
	}
	ln, err := quic.ListenAddr(*addr, serverTLS, quicConfig())
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic_peer:", err)
		os.Exit(1)
	}
	defer ln.Close()
	go p.listen(ln)
	keySig := ed25519.Sign(p.priv, signedMessage("quorel-relay-key-v1", []byte(*room),
		[]byte(p.userID), p.xpub))
	port := 0
	if udp, ok := ln.Addr().(*net.UDPAddr); ok {
		port = udp.Port
	}
	p.emit(map[string]any{"event": "ready", "port": port, "fp": p.fp, "user_id": p.userID,
		"identity_pub": p.pub, "x25519_pub": p.xpub, "key_sig": keySig})

	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 8<<20)
	var wg sync.WaitGroup
	for in.Scan() {
		var op struct {
			Op     string `json:"op"`
			UserID string `json:"user_id"`
			FP     string `json:"fp"`
			dialOp
		}
		if err := json.Unmarshal(in.Bytes(), &op); err != nil {
			p.emit(map[string]any{"event": "error", "text": "bad command"})
			continue
		}
		switch op.Op {
		case "trust":
			p.trustMu.Lock()
			p.trusted[op.UserID] = op.FP
			p.trustMu.Unlock()
			p.emit(map[string]any{"event": "trusted", "user_id": op.UserID})
		case "dial":
			d := op.dialOp
			d.FP = op.FP
			wg.Add(1)
			go func() {
				defer wg.Done()
				p.dial(d)
			}()
		default:
			p.emit(map[string]any{"event": "error", "text": "unknown op " + op.Op})
		}
	}
	wg.Wait()
}
