// The module's actions: each one request of the JSON API; a refusal is the service's reason,
// shown in Companion's log.
import { VeltraneApi } from './VeltraneApi.js'

const part = VeltraneApi.part

const senderOption = { type: 'textinput', id: 'sender', label: 'Sender', default: '', useVariables: true }
const senderChannelOption = { type: 'number', id: 'senderChannel', label: 'Sender channel', default: 1, min: 1, max: 1024 }
const sourceOption = { type: 'textinput', id: 'source', label: 'Source (full NDI name)', default: '', useVariables: true }
const sourceChannelOption = { type: 'number', id: 'sourceChannel', label: 'Source channel', default: 1, min: 1, max: 1024 }
const onOffOption = (id, label) => ({
	type: 'dropdown',
	id,
	label,
	default: 'toggle',
	choices: [
		{ id: 'on', label: 'On' },
		{ id: 'off', label: 'Off' },
		{ id: 'toggle', label: 'Toggle' },
	],
})

// "on" / "off" / "toggle" against what is in force now.
function flag(choice, now) {
	return choice === 'toggle' ? !now : choice === 'on'
}

// A level option: a number in dB, or "off".
function level(text) {
	const t = String(text).trim().toLowerCase()
	if (t === 'off' || t === '-inf') return 'off'
	const n = Number(t)
	if (!Number.isFinite(n)) throw new Error(`"${text}" is not a level in dB or "off"`)
	return n
}

export function actionDefinitions(instance) {
	const api = () => instance.api
	const model = instance.model
	const text = (context, value) => context.parseVariablesInString(String(value ?? ''))
	return {
		route: {
			name: 'Route a source channel to a sender channel',
			description: 'Replaces what fed the sender channel, or adds to it (a sum) when asked',
			options: [
				sourceOption,
				sourceChannelOption,
				senderOption,
				senderChannelOption,
				{ type: 'checkbox', id: 'add', label: 'Add to what feeds it (sum)', default: false },
			],
			callback: async (action, context) => {
				const body = {
					sourceName: await text(context, action.options.source),
					sourceChannel: action.options.sourceChannel,
					senderName: await text(context, action.options.sender),
					senderChannel: action.options.senderChannel,
				}
				if (action.options.add) body.add = true
				await api().call('POST', '/api/v1/connections', body)
			},
		},
		unroute: {
			name: 'Unroute a sender channel',
			description: 'Silences the sender channel; with a source given, only when that source feeds it',
			options: [senderOption, senderChannelOption, { ...sourceOption, label: 'Only from this source (optional)' }, sourceChannelOption],
			callback: async (action, context) => {
				const sender = await text(context, action.options.sender)
				const source = await text(context, action.options.source)
				const body = source ? { sourceName: source, sourceChannel: action.options.sourceChannel } : undefined
				await api().call(
					'DELETE',
					`/api/v1/connections/${part(sender)}/${part(action.options.senderChannel)}`,
					body,
				)
			},
		},
		gain: {
			name: 'Set a crosspoint gain',
			options: [senderOption, senderChannelOption, sourceOption, sourceChannelOption,
				{ type: 'textinput', id: 'gainDb', label: 'Gain in dB, or off', default: '0' }],
			callback: async (action, context) => {
				await api().call('PATCH', '/api/v1/crosspoints', {
					senderName: await text(context, action.options.sender),
					senderChannel: action.options.senderChannel,
					sourceName: await text(context, action.options.source),
					sourceChannel: action.options.sourceChannel,
					gainDb: level(await text(context, action.options.gainDb)),
				})
			},
		},
		polarity: {
			name: 'Invert a crosspoint',
			options: [senderOption, senderChannelOption, sourceOption, sourceChannelOption, onOffOption('inverted', 'Inverted')],
			callback: async (action, context) => {
				const sender = await text(context, action.options.sender)
				const source = await text(context, action.options.source)
				const now = model.input(sender, action.options.senderChannel, source, action.options.sourceChannel)
				await api().call('PATCH', '/api/v1/crosspoints', {
					senderName: sender,
					senderChannel: action.options.senderChannel,
					sourceName: source,
					sourceChannel: action.options.sourceChannel,
					inverted: flag(action.options.inverted, now ? now.inverted === true : false),
				})
			},
		},
		fader: {
			name: 'Set a sender channel fader',
			options: [senderOption, senderChannelOption, { type: 'textinput', id: 'faderDb', label: 'Fader in dB, or off', default: '0' }],
			callback: async (action, context) => {
				const sender = await text(context, action.options.sender)
				await api().call('PATCH', `/api/v1/senders/${part(sender)}/channels/${part(action.options.senderChannel)}`, {
					faderDb: level(await text(context, action.options.faderDb)),
				})
			},
		},
		mute: {
			name: 'Mute a sender channel',
			options: [senderOption, senderChannelOption, onOffOption('muted', 'Muted')],
			callback: async (action, context) => {
				const sender = await text(context, action.options.sender)
				const muted = flag(action.options.muted, model.muted(sender, action.options.senderChannel))
				await api().call('PATCH', `/api/v1/senders/${part(sender)}/channels/${part(action.options.senderChannel)}`, {
					muted,
				})
			},
		},
		recallScene: {
			name: 'Recall a scene',
			description: 'Puts a saved scene in force in place, only where it differs; senders marked recall safe stay',
			options: [
				{ type: 'textinput', id: 'scene', label: 'Scene', default: '', useVariables: true },
				{ type: 'textinput', id: 'senders', label: 'Only these senders (separated by commas; empty: all)', default: '', useVariables: true },
			],
			callback: async (action, context) => {
				const scene = await text(context, action.options.scene)
				const only = (await text(context, action.options.senders))
					.split(',')
					.map((name) => name.trim())
					.filter((name) => name !== '')
				await api().call('POST', `/api/v1/scenes/${part(scene)}/recall`, only.length ? { senders: only } : {})
			},
		},
		undoRecall: {
			name: 'Undo the last scene recall',
			options: [],
			callback: async () => {
				await api().call('POST', '/api/v1/scenes/undo', {})
			},
		},
		lock: {
			name: 'Lock or protect a sender',
			description: 'Locked: no change from anyone until it is taken off; protected: only this connection\'s user may change it',
			options: [
				senderOption,
				{
					type: 'dropdown',
					id: 'kind',
					label: 'Lock',
					default: 'locked',
					choices: [
						{ id: 'locked', label: 'Lock' },
						{ id: 'protected', label: 'Protect' },
						{ id: 'off', label: 'Take off' },
						{ id: 'toggle', label: 'Lock / take off' },
					],
				},
			],
			callback: async (action, context) => {
				const sender = await text(context, action.options.sender)
				const path = `/api/v1/senders/${part(sender)}/lock`
				const kind = action.options.kind === 'toggle' ? (model.locked(sender) ? 'off' : 'locked') : action.options.kind
				if (kind === 'off') await api().call('DELETE', path)
				else await api().call('PUT', path, { kind })
			},
		},
		listen: {
			name: 'Listen on the sound card',
			description: 'Plays one channel of a source or a sender on the machine\'s sound card; "Stop" ends it',
			options: [
				{
					type: 'dropdown',
					id: 'kind',
					label: 'What',
					default: 'source',
					choices: [
						{ id: 'source', label: 'A source channel' },
						{ id: 'sender', label: 'A sender channel' },
						{ id: 'stop', label: 'Stop listening' },
					],
				},
				{ type: 'textinput', id: 'name', label: 'Name', default: '', useVariables: true },
				{ type: 'number', id: 'channel', label: 'Channel', default: 1, min: 1, max: 1024 },
			],
			callback: async (action, context) => {
				if (action.options.kind === 'stop') {
					// Nothing listened to: nothing to stop (the service refuses to clear with no sound card).
					if (model.listen) await api().call('DELETE', '/api/v1/listen')
					return
				}
				await api().call('PUT', '/api/v1/listen', {
					kind: action.options.kind,
					name: await text(context, action.options.name),
					channel: action.options.channel,
				})
			},
		},
	}
}
