// A stand-in Forgejo for bench/http_servers.sh: the API calls the dispatcher makes while it
// handles a command, answered as Forgejo's API answers them, by a server that costs little
// itself (net/http keeps connections alive and sends each answer in one write, with Nagle's
// algorithm off), so what is measured is the dispatcher.
//
//	forgejo_stand_in -addr 127.0.0.1:PORT
//
// Prints "ready forgejo=<port>" once listening. Answers:
//   - POST /api/v1/repos/{owner}/{repo}/issues/{index}/comments: 201 with the created comment
//   - GET /api/v1/repos/{owner}/{repo}/collaborators/{user}/permission: 200, permission "write"
//   - GET /api/v1/user: 200, the token's user
//
// Every API call needs an "Authorization: token ..." header (401 otherwise). Standard library
// only.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"strconv"
	"strings"
	"sync/atomic"
	"time"
)

type apiUser struct {
	ID            int64     `json:"id"`
	Login         string    `json:"login"`
	LoginName     string    `json:"login_name"`
	SourceID      int64     `json:"source_id"`
	FullName      string    `json:"full_name"`
	Email         string    `json:"email"`
	AvatarURL     string    `json:"avatar_url"`
	HTMLURL       string    `json:"html_url"`
	Language      string    `json:"language"`
	IsAdmin       bool      `json:"is_admin"`
	LastLogin     time.Time `json:"last_login"`
	Created       time.Time `json:"created"`
	Restricted    bool      `json:"restricted"`
	Active        bool      `json:"active"`
	ProhibitLogin bool      `json:"prohibit_login"`
	Location      string    `json:"location"`
	Pronouns      string    `json:"pronouns"`
	Website       string    `json:"website"`
	Description   string    `json:"description"`
	Visibility    string    `json:"visibility"`
	Followers     int       `json:"followers_count"`
	Following     int       `json:"following_count"`
	StarredRepos  int       `json:"starred_repos_count"`
	Username      string    `json:"username"`
}

type apiComment struct {
	ID               int64     `json:"id"`
	HTMLURL          string    `json:"html_url"`
	PRURL            string    `json:"pull_request_url"`
	IssueURL         string    `json:"issue_url"`
	User             *apiUser  `json:"user"`
	OriginalAuthor   string    `json:"original_author"`
	OriginalAuthorID int64     `json:"original_author_id"`
	Body             string    `json:"body"`
	Attachments      []string  `json:"assets"`
	Created          time.Time `json:"created_at"`
	Updated          time.Time `json:"updated_at"`
}

type apiPermission struct {
	Permission string   `json:"permission"`
	RoleName   string   `json:"role_name"`
	User       *apiUser `json:"user"`
}

type server struct {
	base     string
	comments atomic.Int64
}

func (s *server) user(login string) *apiUser {
	when := time.Date(2024, 5, 1, 12, 0, 0, 0, time.UTC)
	return &apiUser{
		ID: 7, Login: login, FullName: login, Email: login + "@noreply.localhost",
		AvatarURL: s.base + "/avatars/7", HTMLURL: s.base + "/" + login, Language: "en-US",
		LastLogin: when, Created: when, Active: true, Visibility: "public", Username: login,
	}
}

// Forgejo's API answers JSON with this content type and its errors as {"message","url"}.
func writeJSON(w http.ResponseWriter, status int, value any) {
	body, err := json.Marshal(value)
	if err != nil {
		status, body = http.StatusInternalServerError, []byte(`{"message":"encoding"}`)
	}
	w.Header().Set("Content-Type", "application/json;charset=utf-8")
	w.Header().Set("Content-Length", strconv.Itoa(len(body)))
	w.WriteHeader(status)
	w.Write(body)
}

func apiError(w http.ResponseWriter, status int, message string) {
	writeJSON(w, status, map[string]string{"message": message, "url": "/api/swagger"})
}

func (s *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	parts := strings.Split(strings.TrimPrefix(r.URL.Path, "/api/v1/"), "/")
	if !strings.HasPrefix(r.URL.Path, "/api/v1/") {
		http.NotFound(w, r)
		return
	}
	if !strings.HasPrefix(r.Header.Get("Authorization"), "token ") {
		apiError(w, http.StatusUnauthorized, "token is required")
		return
	}
	switch {
	case len(parts) == 6 && parts[0] == "repos" && parts[3] == "issues" && parts[5] == "comments" &&
		r.Method == http.MethodPost:
		s.createComment(w, r, parts[1]+"/"+parts[2], parts[4])
	case len(parts) == 6 && parts[0] == "repos" && parts[3] == "collaborators" &&
		parts[5] == "permission" && r.Method == http.MethodGet:
		writeJSON(w, http.StatusOK, apiPermission{Permission: "write", RoleName: "write",
			User: s.user(parts[4])})
	case len(parts) == 1 && parts[0] == "user" && r.Method == http.MethodGet:
		writeJSON(w, http.StatusOK, s.user("norvo-bot"))
	default:
		apiError(w, http.StatusNotFound, "not found")
	}
}

func (s *server) createComment(w http.ResponseWriter, r *http.Request, repo, index string) {
	issue, err := strconv.ParseInt(index, 10, 64)
	if err != nil {
		apiError(w, http.StatusUnprocessableEntity, "invalid issue index")
		return
	}
	var form struct {
		Body string `json:"body"`
	}
	data, err := io.ReadAll(r.Body)
	if err == nil {
		err = json.Unmarshal(data, &form)
	}
	if err != nil {
		apiError(w, http.StatusUnprocessableEntity, "invalid body")
		return
	}
	id := s.comments.Add(1)
	now := time.Now().UTC().Truncate(time.Second)
	writeJSON(w, http.StatusCreated, apiComment{
		ID:          id,
		HTMLURL:     fmt.Sprintf("%s/%s/issues/%d#issuecomment-%d", s.base, repo, issue, id),
		IssueURL:    fmt.Sprintf("%s/%s/issues/%d", s.base, repo, issue),
		User:        s.user("norvo-bot"),
		Body:        form.Body,
		Attachments: []string{},
		Created:     now,
		Updated:     now,
	})
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "address to listen on")
	flag.Parse()
	ln, err := net.Listen("tcp", *addr)
	if err != nil {
		log.Fatal(err)
	}
	port := ln.Addr().(*net.TCPAddr).Port
	s := &server{base: fmt.Sprintf("http://127.0.0.1:%d", port)}
	fmt.Printf("ready forgejo=%d\n", port)
	log.Fatal(http.Serve(ln, s))
}
