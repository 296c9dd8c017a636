-- Records a take through a track with the amplifier's LV2 edition, headless:
-- the dummy back end's test signal into a track with the plug-in first in
-- its chain, and a session saved for ardour7-export to render.
--   KEEL_ARDOUR_SESSION   directory of the new session (named "amp")
--   KEEL_ARDOUR_URI       plug-in URI
--   KEEL_ARDOUR_CHANNELS  the track's inputs, 1 or 2 (it has two outputs)
--   KEEL_ARDOUR_SIGNAL    the dummy back end's input device ("Sine Sweep")
--   KEEL_ARDOUR_SECONDS   length of the take
--   KEEL_ARDOUR_SET       parameters, "Name=value" lines
-- For the comparison it prints, in samples, "region <position> <start>
-- <length>", "source <file>" for each of the region's channels, and
-- "range <start> <end>" of the session, and "saved" at the end.
local dir = assert(os.getenv("KEEL_ARDOUR_SESSION"), "KEEL_ARDOUR_SESSION unset")
local uri = assert(os.getenv("KEEL_ARDOUR_URI"), "KEEL_ARDOUR_URI unset")
local channels = tonumber(os.getenv("KEEL_ARDOUR_CHANNELS") or "1")
local signal = os.getenv("KEEL_ARDOUR_SIGNAL") or "Sine Sweep"
local seconds = tonumber(os.getenv("KEEL_ARDOUR_SECONDS") or "3")

assert(AudioEngine:set_backend("None (Dummy)", "", ""), "no dummy back end")
assert(AudioEngine:set_device_name(signal), "no input device " .. signal)
AudioEngine:set_sample_rate(48000)
local s = assert(create_session(dir, "amp", 48000), "cannot create the session")

-- Ardour's own gain stages out of the way: no region fades (64 samples each
-- by default) and no declick when the transport starts or stops.
s:cfg():set_use_region_fades(false)
s:cfg():set_use_transport_fades(false)

local tl = s:new_audio_track(channels, 2, nil, 1, "bass", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local t = tl:front()
local p = ARDOUR.LuaAPI.new_plugin(s, uri, ARDOUR.PluginType.LV2, "")
assert(not p:isnil(), "plug-in not found: " .. uri)
assert(t:add_processor_by_index(p, 0, nil, true) == 0, "cannot add the plug-in")
-- Parameters as "Name=value" lines in KEEL_ARDOUR_SET, a name being the
-- beginning of exactly one input's label.
local pi = p:to_insert():plugin(0)
for name, value in string.gmatch(os.getenv("KEEL_ARDOUR_SET") or "", "([^=\n]+)=([^\n]+)") do
  local which = {}
  for k = 0, pi:parameter_count() - 1 do
    local port = pi:nth_parameter(k)
    local _, d = pi:get_parameter_descriptor(port, ARDOUR.ParameterDescriptor())
    if pi:parameter_is_input(port) and string.sub(d[2].label, 1, #name) == name then which[#which + 1] = k end
  end
  assert(#which == 1, string.format("%d parameters named %s", #which, name))
  assert(ARDOUR.LuaAPI.set_processor_param(p, which[1], assert(tonumber(value), value)), "cannot set " .. name)
end
-- With the panner bypassed the track's outputs take the plug-in's at unity
-- (a mono one on both), where the panner at centre scales a mono signal by
-- its pan law.
t:panner_shell():set_bypassed(true)

t:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
s:maybe_enable_record(false)
s:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(math.floor(seconds * 1000000))
s:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(500000)
s:disable_record(false, true)
-- Disarmed before the save: a track still armed in the session monitors its
-- input until the export rolls, and then fades over to the take, silent for
-- the first 257 samples and below unity for about 4100 more.
t:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
for _ = 1, 50 do
  if t:rec_enable_control():get_value() == 0 then break end
  ARDOUR.LuaAPI.usleep(20000)
end
assert(t:rec_enable_control():get_value() == 0, "the track stays armed")

local regions = t:playlist():region_list()
assert(regions:size() == 1, "expected one recorded region, got " .. regions:size())
local r
for each in regions:iter() do r = each end
local ar = r:to_audioregion()
ar:set_fade_in_active(false)
ar:set_fade_out_active(false)
print(string.format("region %d %d %d", r:position():samples(), r:start():samples(), r:length():samples()))
for c = 0, ar:n_channels() - 1 do print("source " .. ar:source(c):to_filesource():path()) end
local loc = s:locations():session_range_location()
print(string.format("range %d %d", loc:start():samples(), loc:_end():samples()))
assert(ar:scale_amplitude() == 1 and not ar:envelope_active(), "the region changes the gain")
assert(s:save_state("", false, false, false, false, false) == 0, "cannot save the session")
close_session()
print("saved")
