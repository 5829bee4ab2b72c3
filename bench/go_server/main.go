// A plain net/http server doing the work of norvo's wakeup listener and of the dispatcher's
// routes that need no slot, for bench/http_servers.sh to measure beside norvo and nginx.
//
//	go_server -role listener -addr 127.0.0.1:PORT   POST /wakeup, GET /pending, /healthz
//	go_server -role dispatcher -addr 127.0.0.1:PORT GET /slots, POST /wakeup (events), /healthz
//
// Standard library only.
package main

import (
	"bytes"
	"encoding/json"
	"flag"
	"io"
	"log"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"
)

type listener struct {
	mu      sync.Mutex // guards pending
	pending [][]byte
	outMu   sync.Mutex // guards writes to standard output
}

func (l *listener) wakeup(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	body, err := io.ReadAll(r.Body)
	if err != nil {
		http.Error(w, "bad request", http.StatusBadRequest)
		return
	}
	l.mu.Lock()
	l.pending = append(l.pending, body)
	l.mu.Unlock()
	line := make([]byte, 0, len(body)+8)
	line = append(line, "WAKEUP "...)
	line = append(line, body...)
	line = append(line, '\n')
	l.outMu.Lock()
	_, err = os.Stdout.Write(line)
	l.outMu.Unlock()
	if err != nil {
		http.Error(w, "standard output closed", http.StatusServiceUnavailable)
	}
}

func (l *listener) pendingList(w http.ResponseWriter, r *http.Request) {
	l.mu.Lock()
	taken := l.pending
	l.pending = nil
	l.mu.Unlock()
	var out bytes.Buffer
	out.WriteByte('[')
	for i, body := range taken {
		if i > 0 {
			out.WriteByte(',')
		}
		if err := json.Compact(&out, body); err != nil {
			s, _ := json.Marshal(string(body))
			out.Write(s)
		}
		taken[i] = nil
	}
	out.WriteString("]\n")
	w.Header().Set("Content-Type", "application/json")
	w.Write(out.Bytes())
}

// A slot as the dispatcher's GET /slots shows it, keyed by name.
type slot struct {
	Config struct {
		Name string
		URL  string
	}
	Status        string    `json:"status"`
	AssignedIssue int64     `json:"assigned_issue,omitempty"`
	AssignedRepo  string    `json:"assigned_repo,omitempty"`
	AssignedAt    time.Time `json:"assigned_at"`
}

func newSlot(name, url string) *slot {
	s := &slot{Status: "free"}
	s.Config.Name, s.Config.URL = name, url
	return s
}

type dispatcher struct {
	mu    sync.Mutex // guards slots
	slots map[string]*slot
}

func (d *dispatcher) slotList(w http.ResponseWriter, r *http.Request) {
	d.mu.Lock()
	answer, _ := json.Marshal(d.slots)
	d.mu.Unlock()
	w.Header().Set("Content-Type", "application/json")
	w.Write(append(answer, '\n'))
}

type event struct {
	Event   string `json:"event"`
	Repo    string `json:"repo"`
	Issue   int64  `json:"issue"`
	Title   string `json:"title"`
	User    string `json:"user"`
	Comment string `json:"comment"`
	Branch  string `json:"branch"`
	Status  string `json:"status"`
}

func (d *dispatcher) wakeup(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	var e event
	if err := json.NewDecoder(r.Body).Decode(&e); err != nil {
		http.Error(w, "invalid event", http.StatusBadRequest)
		return
	}
	if !strings.Contains(strings.ToLower(e.Comment), "/claude") {
		return // ignored: 200 with no body, as the dispatcher answers
	}
	http.Error(w, "not benchmarked", http.StatusNotImplemented)
}

func main() {
	role := flag.String("role", "listener", "listener or dispatcher")
	addr := flag.String("addr", "127.0.0.1:0", "address to listen on")
	flag.Parse()
	mux := http.NewServeMux()
	healthz := func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		io.WriteString(w, `{"slot":"bench","status":"ok"}`+"\n")
	}
	mux.HandleFunc("/healthz", healthz)
	switch *role {
	case "listener":
		l := &listener{}
		mux.HandleFunc("/wakeup", l.wakeup)
		mux.HandleFunc("/pending", l.pendingList)
	case "dispatcher":
		d := &dispatcher{slots: map[string]*slot{
			"s1": newSlot("s1", "http://127.0.0.1:1"),
			"s2": newSlot("s2", "http://127.0.0.1:2"),
		}}
		mux.HandleFunc("/slots", d.slotList)
		mux.HandleFunc("/wakeup", d.wakeup)
	default:
		log.Fatalf("unknown role %q", *role)
	}
	log.Fatal(http.ListenAndServe(*addr, mux))
}
