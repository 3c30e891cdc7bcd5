// The module's feedbacks: what the event stream says is in force, never what a button asked.
import { combineRgb } from '@companion-module/base'

const green = { bgcolor: combineRgb(0, 160, 60), color: combineRgb(255, 255, 255) }
const red = { bgcolor: combineRgb(200, 0, 0), color: combineRgb(255, 255, 255) }
const amber = { bgcolor: combineRgb(230, 140, 0), color: combineRgb(0, 0, 0) }

const senderOption = { type: 'textinput', id: 'sender', label: 'Sender', default: '' }
const senderChannelOption = { type: 'number', id: 'senderChannel', label: 'Sender channel', default: 1, min: 1, max: 1024 }
const sourceOption = { type: 'textinput', id: 'source', label: 'Source (full NDI name)', default: '' }
const sourceChannelOption = { type: 'number', id: 'sourceChannel', label: 'Source channel', default: 1, min: 1, max: 1024 }

export function feedbackDefinitions(instance) {
	const model = instance.model
	return {
		crosspoint: {
			type: 'boolean',
			name: 'A crosspoint is in force',
			description: 'The source channel feeds the sender channel',
			defaultStyle: green,
			options: [sourceOption, sourceChannelOption, senderOption, senderChannelOption],
			callback: (feedback) =>
				model.crosspoint(
					feedback.options.sender,
					feedback.options.senderChannel,
					feedback.options.source,
					feedback.options.sourceChannel,
				),
		},
		muted: {
			type: 'boolean',
			name: 'A sender channel is muted',
			defaultStyle: red,
			options: [senderOption, senderChannelOption],
			callback: (feedback) => model.muted(feedback.options.sender, feedback.options.senderChannel),
		},
		locked: {
			type: 'boolean',
			name: 'A sender is locked',
			defaultStyle: amber,
			options: [
				senderOption,
				{
					type: 'dropdown',
					id: 'kind',
					label: 'Held as',
					default: 'any',
					choices: [
						{ id: 'any', label: 'Locked or protected' },
						{ id: 'locked', label: 'Locked' },
						{ id: 'protected', label: 'Protected' },
					],
				},
			],
			callback: (feedback) => model.locked(feedback.options.sender, feedback.options.kind ?? 'any'),
		},
		sourceLost: {
			type: 'boolean',
			name: 'A source is lost',
			description: 'Something is routed from it and it is gone from the network',
			defaultStyle: red,
			options: [sourceOption],
			callback: (feedback) => model.sourceLost(feedback.options.source),
		},
		clips: {
			type: 'boolean',
			name: 'A channel clips',
			description: 'Its peak reached -0.1 dBFS (the page\'s red mark)',
			defaultStyle: red,
			options: [
				{
					type: 'dropdown',
					id: 'kind',
					label: 'Of',
					default: 'sender',
					choices: [
						{ id: 'sender', label: 'A sender' },
						{ id: 'source', label: 'A source' },
					],
				},
				{ type: 'textinput', id: 'name', label: 'Name', default: '' },
				{ type: 'number', id: 'channel', label: 'Channel', default: 1, min: 1, max: 1024 },
			],
			callback: (feedback) => model.clips(feedback.options.kind, feedback.options.name, feedback.options.channel),
		},
	}
}
