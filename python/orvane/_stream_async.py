"""Stream.__anext__'s step: `async for sample in stream`.

It waits on the stream's descriptor in the running loop (no thread per stream), then takes the
sample without waiting. A loop keeps one reader callback per descriptor, so the tasks of one loop
waiting on one stream queue up behind a single callback, which wakes the one that has waited
longest and is not called again until that one has run: the samples go round the waiters, and an
ended stream, which stays readable, wakes them all in turn.
"""

import asyncio
import collections

_waiters = {}  # (loop, descriptor) -> _Waiters


class _Waiters:
    def __init__(self, loop, fd):
        self.loop, self.fd = loop, fd
        self.queue = collections.deque()  # futures, longest waiting first
        self.woken = None  # woken and not yet run: the descriptor is not watched meanwhile
        self.watching = False

    def settle(self):
        watch = bool(self.queue) and self.woken is None
        if watch and not self.watching:
            self.loop.add_reader(self.fd, self.wake)
        elif self.watching and not watch:
            self.loop.remove_reader(self.fd)
        self.watching = watch
        key = (self.loop, self.fd)
        if not self.queue and self.woken is None and _waiters.get(key) is self:
            del _waiters[key]

    def wake(self):
        while self.queue:
            ready = self.queue.popleft()
            if not ready.done():  # not cancelled
                ready.set_result(None)
                self.woken = ready
                break
        self.settle()


async def _readable(stream):
    loop = asyncio.get_running_loop()
    fd = stream.fileno()
    waiters = _waiters.get((loop, fd))
    if waiters is None:
        waiters = _waiters[(loop, fd)] = _Waiters(loop, fd)
    ready = loop.create_future()
    waiters.queue.append(ready)
    waiters.settle()
    try:
        await ready
    finally:
        if waiters.woken is ready:
            waiters.woken = None
        elif ready in waiters.queue:
            waiters.queue.remove(ready)
        waiters.settle()


async def anext_sample(stream):
    napped = stream.max_latency <= 0
    while True:
        sample = stream.pop(0)
        if sample is not None:
            return sample
        if stream.ended:
            sample = stream.pop(0)
            if sample is None:
                raise StopAsyncIteration
            return sample
        if not napped:
            napped = True
            await asyncio.sleep(stream.max_latency)
            continue
        await _readable(stream)
