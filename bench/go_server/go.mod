module norvo/bench/go_server

go 1.19
