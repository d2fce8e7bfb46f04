"""Benchmark of quarvel.batch_forward on the host xpu device against PyTorch's CPU linear layers.

For every layer shape (N output features x K input features), batch size, activation dtype and
weight format, times batch_forward as a user calls it, in each host-kernel mode ("fast", the
default, and "esimd"): activations and weight bytes on the xpu device, the call, then
hostxpu.synchronize(). Memory checks are off. In the same run it times the peers a user without
quarvel would pick, on CPU tensors with float32 activations (peers.py), and, once a run, the copy
bandwidth of the machine, with which each cell gets the time it takes to read the weight's bytes
once at that pace.

The run is made of rounds; each round times every cell and every peer once, so a round is one
snapshot of the machine. The report gives the median over rounds, the spread over rounds and the
time of the fastest peer over quarvel's, checks the fast mode's float16 cells against targets and
sums quarvel up against each peer; with --out it also draws the figures.

Modules, one job each:
  weights   the formats (the test suite's registry), their weights and the bytes a call reads
  timing    the figure of a call, quarvel's and a peer's alike (timeit), the copy bandwidth, a
            figure's time
  peers     PyTorch's layers quarvel is held against, each at the better of two thread counts
            (from the processors this process may use), set outside the timed calls
  engines   the host engines (from hostxpu), --isa, a run of its own per engine
  rounds    the weights and activations of a run, the rounds, the booking of refused calls
  estimate  the run's duration, predicted from a few calls
  progress  progress lines and the time left (tqdm)
  results   the figures of a run (merged across engines) and what is taken over rounds
  report    the Markdown report (tabulate)
  plot      the plot: time against batch size, a panel per format and shape
  cli       the command line: python3 -m bench, or bash run.sh bench
"""
