module norvo/bench/forgejo_stand_in

go 1.19
