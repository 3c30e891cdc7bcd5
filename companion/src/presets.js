// Ready-made buttons for what the service has now: a route of each source to each sender, a mute
// of each sender channel, listening to each source, and each source's loss.
import { combineRgb } from '@companion-module/base'

const kMaxPresetEntries = 16
const white = combineRgb(255, 255, 255)
const black = combineRgb(0, 0, 0)

function button(category, name, text, down, feedbacks) {
	return {
		type: 'button',
		category,
		name,
		style: { text, size: 'auto', color: white, bgcolor: black },
		steps: [{ down, up: [] }],
		feedbacks,
	}
}

export function presetDefinitions(model) {
	const presets = {}
	const senders = [...model.senders.values()].filter((s) => s.channels > 0).slice(0, kMaxPresetEntries)
	const sources = [...model.sources.values()].filter((s) => s.channels > 0).slice(0, kMaxPresetEntries)
	let n = 0
	for (const source of sources) {
		for (const sender of senders) {
			const options = { source: source.name, sourceChannel: 1, sender: sender.name, senderChannel: 1 }
			presets[`route_${n++}`] = button(
				'Routes',
				`${source.name} 1 → ${sender.name} 1`,
				`${source.name}\\n→ ${sender.name}`,
				[{ actionId: 'route', options: { ...options, add: false } }],
				[{ feedbackId: 'crosspoint', options }],
			)
		}
		presets[`listen_${n++}`] = button(
			'Listen',
			`Listen to ${source.name} 1`,
			`Listen\\n${source.name}`,
			[{ actionId: 'listen', options: { kind: 'source', name: source.name, channel: 1 } }],
			[],
		)
		presets[`lost_${n++}`] = button(
			'Sources',
			`${source.name} lost`,
			source.name,
			[],
			[{ feedbackId: 'sourceLost', options: { source: source.name } }],
		)
	}
	for (const sender of senders) {
		for (let c = 1; c <= Math.min(sender.channels, kMaxPresetEntries); ++c) {
			presets[`mute_${n++}`] = button(
				'Mutes',
				`Mute ${sender.name} ${c}`,
				`Mute\\n${sender.name} ${c}`,
				[{ actionId: 'mute', options: { sender: sender.name, senderChannel: c, muted: 'toggle' } }],
				[{ feedbackId: 'muted', options: { sender: sender.name, senderChannel: c } }],
			)
		}
		presets[`unroute_${n++}`] = button(
			'Routes',
			`Unroute ${sender.name} 1`,
			`Off\\n${sender.name} 1`,
			[{ actionId: 'unroute', options: { sender: sender.name, senderChannel: 1, source: '', sourceChannel: 1 } }],
			[],
		)
	}
	return presets
}
