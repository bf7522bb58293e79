-- Run by the interpreter as one -e chunk (comment lines dropped, lines joined),
-- its output held against the same interpreter built for the host.
-- Numbers: integers, floats, conversions and the formats Lua prints them with.
local t = {}
for i = 1, 12 do t[#t + 1] = i / 7 + i * i end
print(table.concat(t, ' '))
print(math.type(3), math.type(3.0), 7 // 2, 7.0 // 2, 7 % -3, -7.5 % 2, 2^53 + 1, math.maxinteger + 0.0)
print(string.format('%.17g %.17g %.3e %g %a', 0.1 + 0.2, 1 / 3, 6.02214076e23, 1e300 * 1e10, 1.0))
print(math.floor(-3.5), math.ceil(-3.5), math.fmod(7.5, 2), math.sqrt(2), math.abs(-0.0), math.huge, -math.huge)
print(tonumber('0x1p4'), tonumber('  1e-3  '), tonumber('12abc'), tostring(1e100), 255 // 0.0, 0/0 ~= 0/0)
print(math.exp(1), math.log(10), math.log(8, 2), math.sin(1), math.cos(1), math.tan(1), math.atan(1, 2))
print(string.format('%5.1f|%-8.3f|%+.2e|%08.3f', math.pi, -math.pi, 12345.678, 2.5))
-- Strings, patterns, tables, closures, coroutines, errors.
print(('hello world from lua'):gsub('(%w+)', '<%1>'), ('x = 1, y = 22'):match('y = (%d+)'))
local words = {} for w in ('the quick brown fox jumps over the lazy dog'):gmatch('%a+') do words[#words + 1] = w end
table.sort(words) print(table.concat(words, ','))
local function counter() local n = 0 return function() n = n + 1 return n end end
local c = counter() c() c() print('counter', c())
local co = coroutine.wrap(function(a) local b = coroutine.yield(a * 2) return a + b end) print(co(10), co(5))
print(pcall(error, {code = 42}), select('#', pcall(error)), pcall(function() local x = nil; return x.y end))
print(string.rep('ab', 3, '-'), utf8.char(72, 228, 8364), #utf8.char(8364), string.byte('A'), ('%d'):format(3.0))
local fib = {} local function f(n) if n < 2 then return n end if fib[n] then return fib[n] end fib[n] = f(n - 1) + f(n - 2) return fib[n] end
print('fib(90)', f(90), 'sum', (function() local s = 0 for i = 1, 1000 do s = s + i * 0.5 end return s end)())
-- What a unikernel has no files, clock or environment for: the failures, as values.
print(io.open('/no/such/file') == nil, os.rename('/a', '/b') == nil, os.remove('/a') == nil, os.getenv('HOME'))
print(type(os.time()), type(os.clock()), os.time{year = 2000, month = 1, day = 1, hour = 12} - os.time{year = 1999, month = 12, day = 31, hour = 12})
print('done')
